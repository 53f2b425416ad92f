// PCI DMA quiescing. Not offered yet: the devices are left as they are.

#include "uefi/pci_dma.h"

extern "C" void quiesce_pci_dma(void)
{
}
