#include <stdio.h>
#include "vyo/vyo.h"

int main(int argc, char** argv) {
    /* 1. Open: clear the record, fill what you need, open. */
    uint8_t camera[4] = {192, 168, 0, 10}, local[4] = {192, 168, 0, 1};
    VYO_Config config;
    VYOinitConfig(&config);
    config.tcpDeviceIpAddr = camera;          /* control over TCP */
    config.tcpDeviceIpAddrLen = 4;
    config.tcpControlPort = 10001;
    config.udpDataIpAddr = local;             /* where the frame stream arrives */
    config.udpDataIpAddrLen = 4;
    config.udpDataPort = 10002;
    config.frameQueueLength = 4;              /* a queue for VYOgetFrame ... */
    config.frameQueueMode = VYO_QueueModeReplaceOldest;  /* ... keeping the newest */
    config.frameMode = 1;                     /* distances and amplitudes */
    for (int i = 1; i < argc && i < 3; i++) { /* tour CAMERA-IP:PORT LOCAL-IP:PORT */
        unsigned v[5];
        if (sscanf(argv[i], "%u.%u.%u.%u:%u", &v[0], &v[1], &v[2], &v[3], &v[4]) == 5) {
            for (int k = 0; k < 4; k++) (i == 1 ? camera : local)[k] = (uint8_t)v[k];
            *(i == 1 ? &config.tcpControlPort : &config.udpDataPort) = (uint16_t)v[4];
        }
    }

    VYO_Handle handle = NULL;
    VYO_Status status = VYOopen(&config, &handle);  /* config may go after this */
    if (status != VYO_StatusOk) {
        char text[64];
        VYOstatusToString(status, text, sizeof text);
        fprintf(stderr, "VYOopen: %s\n", text);
        return 1;
    }

    /* 2. Frames: VYOgetFrame hands you a frame you own. */
    VYO_Frame* frame = NULL;
    if (VYOgetFrame(handle, &frame, 2000) == VYO_StatusOk) {
        void* data; VYO_DataFormat format; VYO_Unit unit; uint16_t w, h;
        if (VYOgetDistances(frame, &data, &format, &unit, &w, &h) == VYO_StatusOk) {
            size_t centre = (size_t)(h / 2) * w + w / 2;
            if (format == VYO_DataFormatUInt16 && unit == VYO_UnitMillimeter) {
                const uint16_t* mm = data;    /* VyoNet: UInt16 millimetres */
                printf("centre: %u mm\n", mm[centre]);
            } else if (format == VYO_DataFormatFloat32 && unit == VYO_UnitMeter) {
                const float* m = data;        /* VyoUsb: Float32 metres */
                printf("centre: %.0f mm\n", m[centre] * 1000.0);
            } else {
                fprintf(stderr, "distances of format 0x%x, unit %d\n", (unsigned)format, (int)unit);
            }
        }
        VYOfreeFrame(&frame);                 /* and free it */
    }

    /* 3. Settings */
    VYOsetIntegrationTime(handle, 800);
    float fps;
    VYOgetFrameRate(handle, &fps);

    /* 4. Close: stops the library's threads, frees queued frames. */
    VYOclose(&handle);
    return 0;
}
