/*
 * A quirk table as a driver holds it, written for the machines of the
 * firmware corpus, in the forms such files use: designated and positional
 * rows, DMI_EXACT_MATCH, literals split in two, escapes, a #define'd text,
 * callbacks and driver_data, two tables, and what the reader cannot read
 * (a macro row, rows under #ifdef).
 */
#include <dmi.h>
#include <init.h>

#define DELL "Dell Inc."

static int __init quirk_hit(const struct dmi_system_id *d);
static const int quirk_level = 2;

static const struct dmi_system_id server_quirks[] __initconst = {
	{
		.callback = quirk_hit,
		.ident = "Dell PowerEdge R630",	/* misspelt on purpose */
		.matches = {
			DMI_MATCH(DMI_SYS_VENDOR, DELL),
			DMI_MATCH(DMI_PRODUCT_NAME, "PowerEgde R630"),
		},
		.driver_data = (void *)&quirk_level,
	},
	{	/* positional, as older drivers write them */
		quirk_hit, "HP ProLiant DL5" "80 G5",
		{ DMI_MATCH(DMI_SYS_VENDOR, "HP"), { DMI_PRODUCT_NAME, "ProLiant DL580" } },
		NULL
	},
	{
		.ident = "IBM x3950, exact vendor",
		.matches = {
			DMI_EXACT_MATCH(DMI_SYS_VENDOR, "IBM"),
			DMI_MATCH(DMI_PRODUCT_NAME, "x3950\x20M2"),
		},
	},
	{
		.ident = "Dell, exact but padded",	/* the firmware pads the vendor */
		.matches = {
			DMI_EXACT_MATCH(DMI_SYS_VENDOR, "Dell Inc."),
			DMI_MATCH(DMI_PRODUCT_NAME, "Precision"),
		},
	},
	VENDOR_ROW("Contoso"),
#ifdef CONFIG_EXTRA_QUIRKS
	{ .ident = "never read", .matches = { DMI_MATCH(DMI_SYS_VENDOR, "QEMU") } },
#endif
	{ }
};

/* A second table in the same file: rows without an ident. */
const struct dmi_system_id guest_quirks[] = {
	{ .callback = quirk_hit, .matches = { DMI_MATCH(DMI_SYS_VENDOR, "QEMU") } },
	{ .matches = { DMI_MATCH(DMI_BOARD_NAME, "Virtual Machine"), DMI_MATCH(DMI_BIOS_VENDOR, "American Megatrends") } },
	{}
};
