/* Preloaded into a program together with the simulated libusb, attaches one
 * simulated Q410 before main runs, so an unmodified application (the
 * examples) finds a camera. */
#include "usbcam_sim.h"

__attribute__((constructor)) static void attachOneCamera(void) { usbcam_sim_attach(4100); }
