// Fuzz target: dmiscan's input loaders (dump files, sysfs pairs, memory
// images) and its --match parser, each followed by the boot dmiscan runs
// on what was loaded.
//
// Input layout:
//
//   0      kind & 3: 0 a dmidecode --dump-bin file, 1 a sysfs pair, 2 memory images,
//          3 a --match file (booted against the sample machine)
//   1      host: 0x01 EFI boot, 0x02 acpi_force, 0x04 an ICH10 at 0:31.0
//   then, by kind:
//     0    the file's bytes
//     1    u16 length n of smbios_entry_point, its n bytes, then DMI's bytes
//     2    u64 efi.smbios, u64 efi.smbios3 (used on an EFI boot), u8 count (& 3, + 1),
//          then per image: u64 address, u16 length, that many bytes
//     3    the file's text
//
// A loader or the parser may refuse the input with its one-line error
// (dmiscan::InputError): that is an answer, not a fault. Anything else
// thrown, a fault of the simulated machine during the boot, or a block
// left after dmi_end_boot aborts; a parsed --match table must hold only
// rows of at most four criteria on slots 1..9.
#include "quirks/match_file.h"
#include "run.h"
#include "input/machine.h"
#include "targets.h"

namespace fuzz {

namespace dmiscan_in {

Bytes encode(const Recipe &s)
{
    Bytes b = {uint8_t(s.kind), s.host};
    switch (s.kind) {
    case Dump:
    case MatchText:
        b.insert(b.end(), s.file.begin(), s.file.end());
        break;
    case Sysfs: {
        Bytes n(2);
        put(n, 0, s.entry_point.size(), 2);
        b.insert(b.end(), n.begin(), n.end());
        b.insert(b.end(), s.entry_point.begin(), s.entry_point.end());
        b.insert(b.end(), s.file.begin(), s.file.end());
        break;
    }
    case Memory: {
        Bytes h(17);
        put(h, 0, s.efi_smbios, 8);
        put(h, 8, s.efi_smbios3, 8);
        h[16] = uint8_t(s.images.empty() ? 0 : s.images.size() - 1);
        b.insert(b.end(), h.begin(), h.end());
        for (const Image &img : s.images) {
            Bytes ih(10);
            put(ih, 0, img.phys, 8);
            put(ih, 8, img.bytes.size(), 2);
            b.insert(b.end(), ih.begin(), ih.end());
            b.insert(b.end(), img.bytes.begin(), img.bytes.end());
        }
        break;
    }
    }
    return b;
}

}  // namespace dmiscan_in

int dmiscan_input(const uint8_t *data, size_t size)
{
    using namespace dmiscan_in;
    Input in(data, size);
    const Kind kind = Kind(in.u8() & 3);
    const uint8_t hostbits = in.u8();
    dmiscan::HostOptions host;
    host.efi = hostbits & kEfi;
    host.acpi_force = hostbits & kAcpiForce;
    if (hostbits & kIch10) {
        dmiscan::LpcOptions lpc;
        lpc.vendor = 0x8086;
        lpc.device = 0x3a16;
        lpc.smi_ctl = 0x20008;
        host.lpc = lpc;
    }

    std::optional<dmiscan::Machine> machine;
    std::optional<dmiscan::RowTable> table;
    try {
        switch (kind) {
        case Dump:
            machine = dmiscan::load_dump_bytes("fuzz.dump", in.rest(), host);
            break;
        case Sysfs: {
            const Bytes ep = in.take(in.u16());
            machine = dmiscan::load_sysfs_bytes("fuzz.sysfs", ep, in.rest(), host);
            break;
        }
        case Memory: {
            if (host.efi) {
                host.efi_smbios = in.u64();
                host.efi_smbios3 = in.u64();
            } else {
                in.u64();
                in.u64();
            }
            const int n = (in.u8() & 3) + 1;
            std::vector<std::pair<dmiscan::MemoryImage, std::vector<uint8_t>>> images;
            for (int i = 0; i < n; i++) {
                dmiscan::MemoryImage img;
                img.phys = in.u64();
                img.path = "image" + std::to_string(i) + ".bin";
                images.emplace_back(img, in.take(in.u16()));
            }
            machine = dmiscan::load_memory_bytes(images, host);
            break;
        }
        case MatchText: {
            const Bytes text = in.rest();
            table = dmiscan::parse_match_text("fuzz.match", std::string(text.begin(), text.end()));
            for (const dmiscan::Row &r : table->rows) {
                if (r.criteria.size() > 4)
                    fail("dmiscan: a --match row with " + std::to_string(r.criteria.size()) + " criteria");
                for (const dmiscan::Criterion &c : r.criteria)
                    if (c.slot < 1 || c.slot > 9)
                        fail("dmiscan: a --match criterion on slot " + std::to_string(int(c.slot)));
            }
            machine = dmiscan::load_sample(host);
            break;
        }
        }
    } catch (const dmiscan::InputError &e) {
        if (!*e.what() || std::string(e.what()).find('\n') != std::string::npos)
            fail(std::string("dmiscan: an input error that is not one line: ") + e.what());
        return 0;
    }

    machine->config.max_map_size = kMaxMap;
    dmiscan::Result r = dmiscan::run_machine(*machine, table ? std::vector<dmiscan::RowTable>{*table} : std::vector<dmiscan::RowTable>{});
    sim::release();
    if (!r.fault.empty())
        fail("dmiscan: fault of the simulated machine: " + r.fault);
    if (!r.trace.leaked.empty())
        fail("dmiscan: " + std::to_string(r.trace.leaked.size()) + " block(s) not freed after dmi_end_boot");
    return 0;
}

}  // namespace fuzz
