// cardsim-mount: inserts a simulated card at a path that any process can
// use, and pulls it again on a signal. See usage() and the README.

#include <cardsim/Card.h>
#include <cardsim/V1Card.h>
#include <cardsim/mount/CardFileSystem.h>
#include <cardsim/mount/CardMount.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

namespace {

const char* const USAGE =
    "usage: cardsim-mount [--generation V1|V2|V4] [--allow-other] CARD-PATH\n"
    "\n"
    "Inserts a simulated microSD card whose chip answers the exchange file at\n"
    "CARD-PATH, for every process. CARD-PATH must not exist: it appears once the\n"
    "card answers (a link into the card's mount) and goes when the card is\n"
    "pulled, so name it as the drive's root in the drive table.\n"
    "Pull the card with SIGINT (Ctrl-C), SIGTERM or SIGHUP; insert it again by\n"
    "starting the program again. Prints \"inserted ...\" once the card answers and\n"
    "\"pulled ...\" when it is gone.\n"
    "\n"
    "  --generation G  the card's generation: V1, V2 or V4 (default V4)\n"
    "  --allow-other   let processes of other users reach the card (a user who\n"
    "                  is not root needs user_allow_other in /etc/fuse.conf)\n"
    "\n"
    "Exit status: 0 inserted and pulled, 1 the card could not be inserted (the\n"
    "message says why), 2 wrong arguments.\n";

/// One card of any generation, with what the file system needs of it.
struct InsertedCard
{
    std::unique_ptr<cardsim::Card> blockCard;
    std::unique_ptr<cardsim::V1Card> v1Card;
    std::shared_ptr<platform::MediumHook> hook;
    std::string backingRoot;
};

InsertedCard makeCard(const std::string& generation)
{
    InsertedCard card;
    if (generation == "V1")
    {
        card.v1Card = std::make_unique<cardsim::V1Card>(cardsim::TemporaryDrive::NO_LETTER);
        card.hook = card.v1Card->mediumHook();
        card.backingRoot = card.v1Card->drive().hostRoot();
        return card;
    }
    card.blockCard = std::make_unique<cardsim::Card>(
        generation == "V2" ? cardsim::Generation::V2 : cardsim::Generation::V4,
        cardsim::TemporaryDrive::NO_LETTER);
    card.hook = card.blockCard->mediumHook();
    card.backingRoot = card.blockCard->drive().hostRoot();
    return card;
}

int usageError(const std::string& message)
{
    std::cerr << "cardsim-mount: " << message << "\n\n" << USAGE;
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string generation = "V4";
    bool allowOther = false;
    std::string cardPath;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h")
        {
            std::cout << USAGE;
            return 0;
        }
        if (argument == "--generation" && i + 1 < argc)
            generation = argv[++i];
        else if (argument == "--allow-other")
            allowOther = true;
        else if (!argument.empty() && argument[0] == '-')
            return usageError("unknown option " + argument);
        else if (cardPath.empty())
            cardPath = argument;
        else
            return usageError("one card path only");
    }
    if (generation != "V1" && generation != "V2" && generation != "V4")
        return usageError("no card of generation " + generation);
    if (cardPath.empty())
        return usageError("no card path");

    try
    {
        InsertedCard card = makeCard(generation);
        cardsim::mount::CardFileSystem fileSystem(card.backingRoot, card.hook);
        cardsim::mount::CardMount mount(cardPath, fileSystem, allowOther);
        std::cout << "inserted " << generation << " card at " << mount.cardPath()
                  << " (mount point " << mount.mountPoint() << ")" << std::endl;
        mount.serve();
        std::cout << "pulled " << generation << " card from " << mount.cardPath() << std::endl;
        return 0;
    }
    catch (const std::exception& e)
    {
        std::cerr << "cardsim-mount: " << e.what() << std::endl;
        return 1;
    }
}
