// The measurement log table. Not offered yet: nothing is published.

#include "uefi/measurement_log.h"

extern "C" void install_measurement_log_table(void)
{
}
