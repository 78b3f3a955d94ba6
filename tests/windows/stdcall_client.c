/*
 * A Windows application written from the interface description alone, not
 * from vyo.h: every function and callback is declared here with the
 * callee-cleans convention (__stdcall), the libraries are loaded with
 * LoadLibrary and each function is looked up under its exported name
 * (_NAME@BYTES on 32-bit x86, NAME on 64-bit). The configuration record is
 * filled by field name through VYOgetConfigStructOrg.
 *
 *   stdcall_client net TCP_PORT    open 127.0.0.1 over TCP, read the serial
 *                                  number registers, close
 *   stdcall_client usb             open the first camera (the simulated
 *                                  libusb0.dll, USBCAM_SIM_CAMERAS=1), take
 *                                  frames through a frame callback, close
 * Prints what it read; exits 0 only when every step succeeded.
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int32_t Status;
typedef void* Handle;
typedef void Frame;
typedef struct {
    const char* fieldName;
    uint8_t isPointer;
} FieldDesc;

typedef void(__stdcall* FrameArrived)(Frame* frame);
typedef const FieldDesc*(__stdcall* GetConfigStructOrg)(uint32_t* fieldCount, uint8_t* fieldSlotSize);
typedef Status(__stdcall* InitConfig)(void* config);
typedef Status(__stdcall* Open)(const void* config, Handle* handle);
typedef Status(__stdcall* Close)(Handle* handle);
typedef Status(__stdcall* ReadRegister)(Handle handle, uint32_t address, uint32_t* data, uint32_t* count);
typedef Status(__stdcall* GetDistances)(Frame* frame, void** data, int32_t* dataFormat, int32_t* unit, uint16_t* xRes,
                                        uint16_t* yRes);
typedef Status(__stdcall* StatusToString)(Status status, char* text, uint16_t textLen);

static HMODULE library;

/* The exported name of a function whose arguments take `bytes` on the stack. */
static FARPROC lookUp(const char* name, int bytes) {
    char exported[80];
#if defined(_M_IX86) || defined(__i386__)
    snprintf(exported, sizeof exported, "_%s@%d", name, bytes);
#else
    (void)bytes;
    snprintf(exported, sizeof exported, "%s", name);
#endif
    FARPROC f = GetProcAddress(library, exported);
    if (f == NULL) {
        printf("%s: not exported\n", exported);
        exit(3);
    }
    return f;
}

#define LOOK_UP(type, name, bytes) ((type)(void*)lookUp(name, bytes))

static uint8_t config[512]; /* large enough for either library's record */
static const FieldDesc* fields;
static uint32_t fieldCount;
static uint8_t slotSize;

static void setField(const char* name, const void* value, size_t size) {
    for (uint32_t i = 0; i < fieldCount; ++i) {
        if (strcmp(fields[i].fieldName, name) == 0) {
            memcpy(config + (size_t)i * slotSize, value, size);
            return;
        }
    }
    printf("no field %s\n", name);
    exit(4);
}

static void check(Status st, const char* what) {
    if (st == 0) return;
    char text[160] = "";
    LOOK_UP(StatusToString, "VYOstatusToString", 12)(st, text, sizeof text);
    printf("%s: %s\n", what, text);
    exit(5);
}

static void prepare(const char* dll) {
    library = LoadLibraryA(dll);
    if (library == NULL) {
        printf("cannot load %s (%lu)\n", dll, (unsigned long)GetLastError());
        exit(2);
    }
    fields = LOOK_UP(GetConfigStructOrg, "VYOgetConfigStructOrg", 8)(&fieldCount, &slotSize);
    if (fields == NULL || slotSize != 8 || fieldCount * slotSize > sizeof config) {
        printf("unexpected field table\n");
        exit(4);
    }
    check(LOOK_UP(InitConfig, "VYOinitConfig", 4)(config), "VYOinitConfig");
}

static volatile LONG framesSeen;
static volatile LONG badFrames;

/* Called by the library's capture thread; a wrong convention would unbalance its stack. */
static void __stdcall onFrame(Frame* frame) {
    void* data = NULL;
    int32_t format = 0, unit = 0;
    uint16_t xRes = 0, yRes = 0;
    Status st = LOOK_UP(GetDistances, "VYOgetDistances", 24)(frame, &data, &format, &unit, &xRes, &yRes);
    if (st != 0 || data == NULL || xRes == 0 || yRes == 0) InterlockedIncrement(&badFrames);
    InterlockedIncrement(&framesSeen);
}

static int overEthernet(uint16_t port) {
    static const uint8_t camera[4] = {127, 0, 0, 1};
    const uint8_t* address = camera;
    const uint8_t length = 4;
    prepare("VyoNet.dll");
    setField("tcpDeviceIpAddr", &address, sizeof address);
    setField("tcpDeviceIpAddrLen", &length, sizeof length);
    setField("tcpControlPort", &port, sizeof port);
    Handle h = NULL;
    check(LOOK_UP(Open, "VYOopen", 8)(config, &h), "VYOopen");
    uint32_t serial[2] = {0, 0}, count = 2;
    check(LOOK_UP(ReadRegister, "VYOreadRegister", 16)(h, 0x000C, serial, &count), "VYOreadRegister");
    printf("registers 0x000C..0x000D: %u %u (count %u)\n", serial[0], serial[1], count);
    check(LOOK_UP(Close, "VYOclose", 4)(&h), "VYOclose");
    return count == 2 && h == NULL ? 0 : 1;
}

static int overUsb(void) {
    const FrameArrived callback = onFrame;
    prepare("VyoUsb.dll");
    setField("frameArrived", &callback, sizeof callback);
    Handle h = NULL;
    check(LOOK_UP(Open, "VYOopen", 8)(config, &h), "VYOopen");
    uint32_t identity = 0;
    check(LOOK_UP(ReadRegister, "VYOreadRegister", 16)(h, 1, &identity, NULL), "VYOreadRegister");
    for (int i = 0; i < 1000 && framesSeen < 3; ++i) Sleep(10);
    check(LOOK_UP(Close, "VYOclose", 4)(&h), "VYOclose");
    /* (VyoUsb leaves the caller's handle variable as it was.) */
    printf("register 1: 0x%08X; %ld frames through the callback, %ld without distances\n", identity,
           (long)framesSeen, (long)badFrames);
    return framesSeen >= 3 && badFrames == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc == 3 && strcmp(argv[1], "net") == 0) return overEthernet((uint16_t)atoi(argv[2]));
    if (argc == 2 && strcmp(argv[1], "usb") == 0) return overUsb();
    printf("usage: stdcall_client net TCP_PORT | usb\n");
    return 2;
}
