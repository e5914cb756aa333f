// An object the name check must refuse: C++ internal names are mangled
// (_ZL...), and it exports a function that is not one of the operations.
static int dmi_ident[10];
static int dmi_decode(int x) { return dmi_ident[x % 10] += x; }
extern "C" int dmi_scan_machine_extra(int x) { return dmi_decode(x); }
