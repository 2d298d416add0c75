// T=1 block parsing: any bytes either parse into a block that reads back
// consistently and rebuilds to the same image, or are refused with the
// parser's exception.

#include <kestrova/Smartcard/T1Tpdu.h>

#include <cstdlib>

using namespace kestrova;
using namespace kestrova::Smartcard::iso7816;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        const ResponseT1Tpdu block(data, size);
        const ByteString image = block.serialize();
        if (image.size() != std::size_t{data[2]} + 4 || image != ByteString(data, image.size()))
            std::abort();
        if (block.getInfo().size() != block.getInfoSize())
            std::abort();

        const Byte pcb = block.getPcb().getValue();
        switch (block.getBlockType())
        {
        case T1Tpdu::IBlock:
            block.getPcbAs<T1Tpdu::IBlockPcb>().getMoreDataBit();
            break;
        case T1Tpdu::RBlock:
            if (block.getPcbAs<T1Tpdu::RBlockPcb>().getError() > 3)
                std::abort();
            break;
        case T1Tpdu::SBlock:
            if (block.getPcbAs<T1Tpdu::SBlockPcb>().getCommand() != pcb)
                std::abort();
            break;
        }

        // Rebuilt from its parts, the block has a valid EDC; it equals the
        // received one exactly when that one's EDC was valid.
        const CommandT1Tpdu rebuilt(BitField<Byte>(image[0]), T1Tpdu::Pcb(pcb), block.getInfo());
        if (!rebuilt.isCrcValid() || (rebuilt == block) != block.isCrcValid())
            std::abort();

        CommandT1Tpdu answer(block);
        answer.setPcb(T1Tpdu::SBlockPcb::ResponseWaitingTimeExtensionPcb());
        if (!answer.isCrcValid())
            std::abort();
    }
    catch (const InvalidParameterException&)
    {
        // Refused by the parser: longer than its buffer or than 256 bytes.
    }
    return 0;
}
