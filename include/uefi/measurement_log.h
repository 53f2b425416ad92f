/* The firmware's measurement log, published for the kernel as a configuration table. */
#ifndef TOVAK_UEFI_MEASUREMENT_LOG_H
#define TOVAK_UEFI_MEASUREMENT_LOG_H

extern "C" {

/* Nothing here stops the boot. */
void install_measurement_log_table(void);

}

#endif
