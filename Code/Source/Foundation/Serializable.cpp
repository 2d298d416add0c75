#include <kestrova/Serializable.h>

namespace kestrova {

ByteString Serializable::serialize() const
{
    ByteString out;
    serializeTo(out);
    return out;
}

} // namespace kestrova
