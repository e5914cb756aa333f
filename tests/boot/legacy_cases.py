"""Legacy boots under SeaBIOS: one QEMU machine per case and what its boot must show.

Expected log lines, flags, video word and dates follow the rules of the
built-in quirk table and of the date reader; the identity follows from the
-smbios options and QEMU's defaults (bootlib.Case.expected_ident).
"""

from bootlib import ACPI_HT, ACPI_OFF, Case, EXIT_CPU, EXIT_SETUP, FORCED, KEYBOARD
TOSHIBA = {"product": "S4030CDT/4.3"}
INTEL_BIOS = {"vendor": "Intel Corp", "version": "RQ0002.86B.0028", "date": "06/24/2009"}
INTEL_BOARD = {"manufacturer": "Intel Corp", "product": "DQ45CB"}

# A BIOS structure holding only a date: the other two strings are absent.
def dated(name, text, want, machine="pc"):
    return Case(f"date-{name}", machine=machine, type0={"date": text}, date=want)


CASES = [
    # Plain machines: the firmware's own identity, nothing matched.
    Case("pc-plain", corpus_item="sb-pc-default"),
    Case("q35-plain", machine="q35"),
    Case("pc-ep32", ep=32),
    Case("q35-ep32", machine="q35", ep=32),
    Case("pc-ep64", ep=64),
    Case("q35-ep64", machine="q35", ep=64, corpus_item="sb-q35-ep64"),
    # A table too large for the F segment: SeaBIOS puts it high in RAM.
    Case("q35-high-table", machine="q35", extra_smbios=["type=11,value=" + "OEM string " * 120],
         table_where="high"),

    # The ACPI-off row, with and without acpi_force.
    Case("acpi-off", type2={"manufacturer": "IBM", "product": "2629H1G"},
         quirk_log=["<2>IBM Thinkpad detected: acpi off"], acpi=ACPI_OFF),
    Case("acpi-off-forced", type2={"manufacturer": "IBM", "product": "2629H1G"}, append="acpi_force=1",
         quirk_log=["<2>Warning: DMI blacklist says broken, but acpi forced"], acpi=FORCED),
    Case("acpi-off-q35-ep64", machine="q35", ep=64, type2={"manufacturer": "IBM", "product": "2629H1G"},
         quirk_log=["<2>IBM Thinkpad detected: acpi off"], acpi=ACPI_OFF),

    # acpi=ht rows: one by system identity, one by board identity.
    Case("acpi-ht", ep=32, type1={"manufacturer": "FUJITSU SIEMENS", "product": "PRIMERGY T850"},
         quirk_log=["<2>FSC Primergy T850 detected: force use of acpi=ht"], acpi=ACPI_HT,
         corpus_item="sb-fujitsu-t850"),
    Case("acpi-ht-forced", type1={"manufacturer": "FUJITSU SIEMENS", "product": "PRIMERGY T850"},
         append="acpi_force=1",
         quirk_log=["<2>Warning: acpi=force overrules DMI blacklist: acpi=ht"], acpi=FORCED),
    Case("acpi-ht-board-q35-ep64", machine="q35", ep=64,
         type2={"manufacturer": "IBM", "product": "IBM eServer BladeCenter HS20"},
         quirk_log=["<2>IBM Bladecenter detected: force use of acpi=ht"], acpi=ACPI_HT),

    # A row mixing system and board criteria, and the row whose vendor text holds a web address.
    Case("acpi-ht-mixed", type1={"product": "HP VISUALIZE NT Workstation"},
         type2={"manufacturer": "Hewlett-Packard"},
         quirk_log=["<2>HP VISUALIZE NT Workstation detected: force use of acpi=ht"], acpi=ACPI_HT),
    Case("acpi-ht-abit", type2={"manufacturer": "ABIT <http://www.abit.com.tw>", "product": "i440BX-W83977 (BP6)"},
         quirk_log=["<2>ABIT i440BX-W83977 detected: force use of acpi=ht"], acpi=ACPI_HT),
    # Criteria are case-sensitive: "eserver" is not "eServer", so no row matches.
    Case("case-sensitive", type2={"manufacturer": "IBM", "product": "eserver xSeries 360"}),

    # Toshiba rows: the keyboard line, then the video flag in the trampoline's copy.
    Case("toshiba", type1=TOSHIBA, quirk_log=[KEYBOARD], video_flags=2),
    Case("toshiba-q35-ep64", machine="q35", ep=64, type1=TOSHIBA, quirk_log=[KEYBOARD], video_flags=2),
    Case("toshiba-substring", type1={"product": "Satellite S4030CDT/4.3 rev B"}, quirk_log=[KEYBOARD],
         video_flags=2),
    # Several rows act on one machine, in table order.
    Case("toshiba-and-thinkpad", type1=TOSHIBA, type2={"manufacturer": "IBM", "product": "2629H1G"},
         quirk_log=[KEYBOARD, "<2>IBM Thinkpad detected: acpi off"], video_flags=2, acpi=ACPI_OFF),
    # SeaBIOS's own table builder (old machine type): a partial BIOS override keeps its other strings.
    Case("seabios-built-table", machine="pc-i440fx-2.0", type0={"vendor": "Acme"}, type1=TOSHIBA,
         seabios_built=True, quirk_log=[KEYBOARD], video_flags=2, date=(True, 2011, 1, 1)),

    # Intel board and BIOS: 0:31.0 is an ICH9 on q35 and absent on pc, so no port is touched.
    Case("intel-q35", machine="q35", type0=INTEL_BIOS, type2=INTEL_BOARD, date=(True, 2009, 6, 24)),
    Case("intel-pc", type0=INTEL_BIOS, type2=INTEL_BOARD, date=(True, 2009, 6, 24)),

    # BIOS dates as firmware writes them.
    dated("mdy4", "12/31/2021", (True, 2021, 12, 31)),
    dated("mdy2-99", "03/15/99", (True, 1999, 3, 15)),
    dated("mdy2-05", "1/5/05", (True, 2005, 1, 5), machine="q35"),
    dated("year-0095", "02/31/0095", (True, 2095, 2, 31)),
    dated("month-year", "06/2019", (True, 2019, 6, 0)),
    dated("iso", "2021-07-08", (True, 0, 0, 0)),
    dated("month-13", "13/01/2020", (True, 2020, 0, 0)),
    dated("trailing", "10/10/10  ", (True, 2010, 10, 10)),
    Case("date-absent", type0={"vendor": "Nameless BIOS"}, date=(False, 0, 0, 0)),

    # Strings as stored: quotes, backslash, a tab, trailing blanks, bytes above 0x7F, commas.
    Case("strings", type1={"manufacturer": 'Soci\u00e9t\u00e9 "Q" \\ 1', "product": "Tab\there, comma",
                           "version": "trail  "},
         type2={"manufacturer": "Board\u00ae", "product": "x"}),

    # A setting the image does not know: refused before the boot sequence runs.
    Case("bad-setting", append="acpi_force=yes", exit_status=EXIT_SETUP,
         image_lines=[r"^legacy: command line: acpi_force takes 0 or 1, not 'yes'$"]),

    # The strict host's guard, after a whole boot: one byte past a mapping, a read through a
    # replaced one, and the direct map outside the F segment and the trampoline each end in
    # one fault line naming the address and the mapping, and exit status 43.
    Case("guard-past", guard="past", corpus_item="sb-pc-default"),
    Case("guard-replaced", guard="replaced"),
    Case("guard-replaced-q35-ep64", machine="q35", ep=64, guard="replaced"),
    Case("guard-direct-high-table", machine="q35", extra_smbios=["type=11,value=" + "OEM string " * 120],
         table_where="high", guard="direct"),

    # isapc's default CPU (a 486) has no long mode: one line and a failure status, before any switch.
    Case("isapc-no-long-mode", machine="isapc", exit_status=EXIT_CPU,
         image_lines=[r"^legacy: this CPU has no long mode \(CPUID 0x80000001 EDX bit 29 clear\); "
                      r"the image needs an x86-64 CPU"]),
]
