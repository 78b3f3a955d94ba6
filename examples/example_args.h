/* Small helpers shared by the examples. */
#ifndef VYO_EXAMPLE_ARGS_H
#define VYO_EXAMPLE_ARGS_H

#include <stdio.h>
#include <string.h>

#include "vyo/vyo.h"

static inline int parseIp(const char* text, uint8_t out[4]) {
    unsigned a, b, c, d;
    char rest;
    if (sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) != 4 || a > 255 || b > 255 || c > 255 || d > 255) {
        return 0;
    }
    out[0] = (uint8_t)a;
    out[1] = (uint8_t)b;
    out[2] = (uint8_t)c;
    out[3] = (uint8_t)d;
    return 1;
}

static inline int fail(const char* call, VYO_Status status) {
    /* Starts empty so that there is still a string to print if the conversion writes nothing. */
    char text[64] = "";
    VYOstatusToString(status, text, sizeof text);
    fprintf(stderr, "%s failed: %s\n", call, text);
    return 1;
}

/* The centre pixel of a distance image in metres, whatever its format. */
static inline double centreMetres(const void* data, VYO_DataFormat format, VYO_Unit unit, uint16_t w, uint16_t h) {
    /* For 160 x 120 this is 60 * 160 + 80 = 9680, a pixel index that the branches below scale by 4
       or 2 bytes. */
    const size_t i = (size_t)(h / 2) * w + w / 2;
    double v = 0;
    if (format == VYO_DataFormatFloat32) {
        float f;
        memcpy(&f, (const uint8_t*)data + 4 * i, 4);
        v = f;
    } else if (format == VYO_DataFormatUInt16) {
        uint16_t u;
        memcpy(&u, (const uint8_t*)data + 2 * i, 2);
        v = u;
    }
    return unit == VYO_UnitMillimeter ? v / 1000.0 : v;
}

#endif
