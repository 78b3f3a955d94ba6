/* Frames from an Ethernet camera through the frame callback.
 *
 *   net_callback CAMERA_IP TCP_PORT LOCAL_IP DATA_PORT [FRAMES]
 *
 * frameArrived runs on the library's data thread with a frame that is only
 * lent: it reads what it needs (or keeps a VYOcloneFrame copy) and returns
 * quickly; it never frees the frame and never closes the handle. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "example_args.h"
#include "vyo/vyo.h"

static atomic_int framesSeen;
static atomic_uint lastCounter;

static void VYO_CALL onFrame(VYO_Frame* frame) {
    atomic_store(&lastCounter, frame->frameCounter);
    atomic_fetch_add(&framesSeen, 1);
}

int main(int argc, char** argv) {
    uint8_t camera[4], local[4];
    if (argc < 5 || !parseIp(argv[1], camera) || !parseIp(argv[3], local)) {
        fprintf(stderr, "usage: %s CAMERA_IP TCP_PORT LOCAL_IP DATA_PORT [FRAMES]\n", argv[0]);
        return 2;
    }
    const int frames = argc > 5 ? atoi(argv[5]) : 10;

    VYO_Config config;
    VYOinitConfig(&config);
    config.tcpDeviceIpAddr = camera;
    config.tcpDeviceIpAddrLen = 4;
    config.tcpControlPort = (uint16_t)atoi(argv[2]);
    config.udpDataIpAddr = local;
    config.udpDataIpAddrLen = 4;
    config.udpDataPort = (uint16_t)atoi(argv[4]);
    config.frameArrived = onFrame; /* no queue: every frame is released after the callback */

    VYO_Handle handle = NULL;
    VYO_Status status = VYOopen(&config, &handle);
    if (status != VYO_StatusOk) return fail("VYOopen", status);

    /* Wait up to 10 s for the frames, checking every 10 ms. */
    for (int i = 0; i < 1000 && atomic_load(&framesSeen) < frames; ++i) {
        struct timespec ten = {0, 10 * 1000 * 1000};
        nanosleep(&ten, NULL);
    }
    status = VYOclose(&handle); /* joins the data thread: no callback runs after this */
    if (status != VYO_StatusOk) return fail("VYOclose", status);
    printf("%d frames, last counter %u\n", atomic_load(&framesSeen), atomic_load(&lastCounter));
    return atomic_load(&framesSeen) >= frames ? 0 : 1;
}
