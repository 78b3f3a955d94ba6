/* Frames from an Ethernet camera through the library's frame queue.
 *
 *   net_queue CAMERA_IP TCP_PORT LOCAL_IP DATA_PORT [FRAMES]
 *
 * The data thread of VyoNet fills a queue of 4 frames (oldest replaced when
 * full); this thread takes them with VYOgetFrame and owns each one it gets. */
#include <stdio.h>
#include <stdlib.h>

#include "example_args.h"
#include "vyo/vyo.h"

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
    config.frameQueueLength = 4;
    config.frameQueueMode = VYO_QueueModeReplaceOldest;

    VYO_Handle handle = NULL;
    VYO_Status status = VYOopen(&config, &handle);
    if (status != VYO_StatusOk) return fail("VYOopen", status);

    for (int i = 0; i < frames && status == VYO_StatusOk; ++i) {
        VYO_Frame* frame = NULL;
        status = VYOgetFrame(handle, &frame, 2000);
        if (status != VYO_StatusOk) break;
        void* data;
        VYO_DataFormat format;
        VYO_Unit unit;
        uint16_t w, h;
        if (VYOgetDistances(frame, &data, &format, &unit, &w, &h) == VYO_StatusOk) {
            printf("frame %u: %ux%u, centre %.3f m\n", frame->frameCounter, w, h, centreMetres(data, format, unit, w, h));
        } else {
            printf("frame %u: %u channels, no distances\n", frame->frameCounter, frame->channelCount);
        }
        VYOfreeFrame(&frame); /* frames from VYOgetFrame belong to the caller */
    }
    VYO_Status closed = VYOclose(&handle);
    if (status != VYO_StatusOk) return fail("VYOgetFrame", status);
    return closed == VYO_StatusOk ? 0 : fail("VYOclose", closed);
}
