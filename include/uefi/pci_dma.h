/* Stopping PCI bus-master DMA before the exit from boot services. */
#ifndef TOVAK_UEFI_PCI_DMA_H
#define TOVAK_UEFI_PCI_DMA_H

extern "C" {

/* Called only with disable_early_pci_dma_flag set; failures print and go on. */
void quiesce_pci_dma(void);

}

#endif
