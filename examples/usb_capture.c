/* Frames from the Q410 USB camera on the library's capture thread.
 *
 *   usb_capture [FRAMES]
 *
 * Setting frameArrived makes VyoUsb start a capture thread that fetches
 * frames as fast as the camera gives them. The frame is lent for the call;
 * the library releases it afterwards. Frame mode 6 gives X, Y, Z,
 * amplitudes and flags; library register 480 switches the distance filter on. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "example_args.h"
#include "vyo/vyo.h"

static atomic_int framesSeen;
static _Atomic float lastZ;

static void VYO_CALL onFrame(VYO_Frame* frame) {
    void *x, *y, *z;
    VYO_DataFormat format;
    VYO_Unit unit;
    uint16_t w, h;
    if (VYOgetXYZcoordinates(frame, &x, &y, &z, &format, &unit, &w, &h) == VYO_StatusOk &&
        format == VYO_DataFormatFloat32) {
        atomic_store(&lastZ, ((const float*)z)[(h / 2) * w + w / 2]);
    }
    atomic_fetch_add(&framesSeen, 1);
}

int main(int argc, char** argv) {
    const int frames = argc > 1 ? atoi(argv[1]) : 10;
    VYO_Config config;
    VYOinitConfig(&config);
    config.frameMode = 6;
    config.frameArrived = onFrame;

    VYO_Handle handle = NULL;
    VYO_Status status = VYOopen(&config, &handle);
    if (status != VYO_StatusOk) return fail("VYOopen", status);
    const uint32_t on = 1;
    status = VYOwriteRegister(handle, 480, &on, NULL);
    if (status != VYO_StatusOk) {
        VYOclose(&handle);
        return fail("VYOwriteRegister(480)", status);
    }
    for (int i = 0; i < 1000 && atomic_load(&framesSeen) < frames; ++i) {
        struct timespec ten = {0, 10 * 1000 * 1000};
        nanosleep(&ten, NULL);
    }
    status = VYOclose(&handle); /* stops and joins the capture thread */
    if (status != VYO_StatusOk) return fail("VYOclose", status);
    printf("%d frames, centre Z %.3f m\n", atomic_load(&framesSeen), (double)atomic_load(&lastZ));
    return atomic_load(&framesSeen) >= frames ? 0 : 1;
}
