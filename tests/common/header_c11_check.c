/* The public header must be valid C11 on its own. */
#include "vyo/vyo.h"

_Static_assert(sizeof(VYO_Config) == 264, "one 8-byte slot per field");
_Static_assert(offsetof(VYO_Config, averageWindowLength) == 8 * 32, "last field in slot 32");

static void VYO_CALL onEvent(VYO_EventId id, const char* text) {
    (void)id;
    (void)text;
}

int vyoHeaderC11Check(void) {
    VYO_Config config = {0};
    config.infoEvent = onEvent;
    config.verbosity = 3;
    return (int)config.verbosity;
}
