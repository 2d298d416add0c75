// T=1 block parsing: any bytes parse exactly when the block they announce
// (LEN + 4 bytes) fits both the bytes given and the 256 bytes a received
// block may take, and a parsed block is those bytes. Its check byte is
// valid exactly when the block rebuilt from its parts equals it, and the
// answer to it as a waiting-time request keeps every byte but PCB and EDC.

#include <kestrova/Smartcard/T1Tpdu.h>

#include <algorithm>
#include <cstdlib>

using namespace kestrova;
using namespace kestrova::Smartcard::iso7816;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::size_t room = std::min(size, T1Tpdu::MAX_RECEIVED_SIZE);
    const bool fits = size > 2 && std::size_t{data[2]} + 4 <= room;
    try
    {
        const ResponseT1Tpdu block(data, size);
        if (!fits)
            std::abort();
        const ByteString image = block.serialize();
        if (image != ByteString(data, std::size_t{data[2]} + 4))
            std::abort();

        // The type of the PCB and the class made for it agree: a mismatch
        // throws InvalidParsingException, which is not caught here.
        switch (block.getBlockType())
        {
        case T1Tpdu::IBlock:
            block.getPcbAs<T1Tpdu::IBlockPcb>();
            break;
        case T1Tpdu::RBlock:
            block.getPcbAs<T1Tpdu::RBlockPcb>();
            break;
        case T1Tpdu::SBlock:
            block.getPcbAs<T1Tpdu::SBlockPcb>().getCommand();
            break;
        }

        const CommandT1Tpdu rebuilt(BitField<Byte>(image[0]), T1Tpdu::Pcb(image[1]), block.getInfo());
        if ((rebuilt == block) != block.isCrcValid())
            std::abort();

        CommandT1Tpdu answer(block);
        answer.setPcb(T1Tpdu::SBlockPcb::ResponseWaitingTimeExtensionPcb());
        ByteString answered = answer.serialize();
        if (answered.size() != image.size() || answered[1] != 0xE3 || !answer.isCrcValid())
            std::abort();
        answered[1] = image[1];
        answered.back() = image.back();
        if (answered != image)
            std::abort();
    }
    catch (const InvalidParameterException&)
    {
        if (fits)
            std::abort();
    }
    return 0;
}
