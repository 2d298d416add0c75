// Keeps a library whose folder has no sources yet buildable.
namespace {
[[maybe_unused]] constexpr int kEmpty = 0;
}
