// The readers and writers of the records this library declares, compiled here once: their
// headers declare them extern, so the units that read or write a record do not compile them
// again.
#include "vexlo_shell/dialog.hpp"
#include "vexlo_shell/gesture/spec.hpp"

QUARN_JSON_RECORD_CODEC(vexlo_shell::dialog::FileFilter);
QUARN_JSON_RECORD_CODEC(vexlo_shell::dialog::DialogOptions);
QUARN_JSON_RECORD_CODEC(vexlo_shell::gesture::spec::Filter);
QUARN_JSON_RECORD_CODEC(vexlo_shell::gesture::spec::DialogSpec);
QUARN_JSON_RECORD_CODEC(vexlo_shell::gesture::spec::ConfirmSpec);
