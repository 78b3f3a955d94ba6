/*
 * vyo.h - the one header an application includes to drive a time-of-flight
 * camera through either library:
 *
 *   libVyoNet  Ethernet cameras (TCP or UDP control, UDP frame stream)
 *   libVyoUsb  the Q410 USB camera (libusb-0.1 bulk endpoints)
 *
 * Both libraries export the same names, so an application compiles once and
 * links (or loads) whichever library fits its camera, or loads both with
 * dlopen(RTLD_LOCAL) and keeps a table of function pointers per library.
 *
 * Marks used below:
 *   [both]  offered by both libraries with the same meaning
 *   [net]   VyoNet only; VyoUsb either lacks the symbol or answers
 *           VYO_StatusNotSupported (stated per function)
 *   [usb]   behaviour specific to VyoUsb
 *
 * Ownership in one sentence: the application owns its VYO_Config and what it
 * points to; frames and device-information records handed out by a library
 * belong to the application and are released with VYOfreeFrame and
 * VYOfreeDeviceInfo; a frame passed to a frame callback is only lent for the
 * duration of the call.
 *
 * Threads: callbacks (info events, frame arrival) run on library threads as
 * well as on the application's own threads that are inside a library call,
 * possibly at the same time. A callback must not call VYOclose on its own
 * handle. No library lock is held while a callback runs, with one exception:
 * VYOflashUpdate and VYOfirmwareUpdate (net) hold the handle's control lock
 * during the transfer, while they call the progress callback and the info
 * events (see VYO_ProgressCallback).
 *
 * Valid C11 and C++.
 */
#ifndef VYO_VYO_H
#define VYO_VYO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- export and calling-convention macros ------------------------------ */

#if defined(_WIN32) && defined(_M_IX86) || defined(_WIN32) && defined(__i386__)
#define VYO_CALL __stdcall
#else
#define VYO_CALL
#endif

#if defined(_WIN32)
#if defined(VYO_BUILDING_LIBRARY) && (defined(_M_IX86) || defined(__i386__))
#define VYO_API /* exported by the library's .def file, under the decorated names */
#elif defined(VYO_BUILDING_LIBRARY)
#define VYO_API __declspec(dllexport)
#elif defined(VYO_STATIC)
#define VYO_API
#else
#define VYO_API __declspec(dllimport)
#endif
#else
#define VYO_API __attribute__((visibility("default")))
#endif

/* ---- status and event codes -------------------------------------------- */

/* Every exported function returns a VYO_Status unless stated otherwise;
 * 0 is success, every error is negative. */
typedef int32_t VYO_Status;
enum {
    VYO_StatusOk = 0,
    VYO_StatusInvalidParameter = -1,
    VYO_StatusIllegalOperation = -2,
    VYO_StatusProtocolViolation = -4,
    VYO_StatusTimeOut = -5,
    VYO_StatusDeviceUnreachable = -6,
    VYO_StatusInvalidAddress = -10,
    VYO_StatusNotConnected = -12,
    VYO_StatusInvalidProtocolVersion = -14,
    VYO_StatusInvalidDataFormat = -15,
    VYO_StatusRuntimeError = -16,
    VYO_StatusOutOfMemory = -17, /* also: the caller's buffer is too small */
    VYO_StatusNotSupported = -21,
    VYO_StatusFlashingFailed = -22,
    VYO_StatusInvalidConfiguration = -23,
    VYO_StatusCommunicationError = -24,
    VYO_StatusInvalidFile = -25,
    VYO_StatusUnexpectedDataFormat = -26,
    VYO_StatusUnmappedDeviceCode = -1024 /* camera result code without a status of its own */
};

/* Kind of an info event: negative values are errors, positive information.
 * Other values than these occur and are passed on unchanged (for example the
 * negative update codes of a flash update). */
typedef int32_t VYO_EventId;
enum {
    VYO_EventIdOutOfMemoryError = -10,
    VYO_EventIdConnectionError = -7,
    VYO_EventIdControlInterfaceError = -5,
    VYO_EventIdDataInterfaceError = -3,
    VYO_EventIdFatalError = -2,
    VYO_EventIdGenericError = -1,
    VYO_EventIdConnectionEstablished = 3,
    VYO_EventIdOverTemperature = 6,
    VYO_EventIdInformation = 8,
    VYO_EventIdSuccess = 9
};

/* ---- frames ------------------------------------------------------------- */

/* What a channel's image holds. */
typedef int32_t VYO_ChannelId;
enum {
    VYO_ChannelIdDistance = 1,
    VYO_ChannelIdAmplitude = 2,
    VYO_ChannelIdX = 4,
    VYO_ChannelIdY = 8,
    VYO_ChannelIdZ = 16,
    VYO_ChannelIdAux32 = 32,     /* [net] image modes 0, 1 and 13: camera-defined auxiliary image */
    VYO_ChannelIdFlags = 64,
    VYO_ChannelIdPhase0 = 128,
    VYO_ChannelIdPhase1 = 256,
    VYO_ChannelIdPhase2 = 512,
    VYO_ChannelIdPhase3 = 1024,
    VYO_ChannelIdAux2048 = 2048, /* [net] image modes 10 and 11: camera-defined auxiliary image */
    VYO_ChannelIdAux4096 = 4096, /* [net] image modes 2, 6, 12: auxiliary image, may have its own resolution */
    VYO_ChannelIdRawPhase = 0x4000, /* [usb] frame mode 0: a raw block of phase codes */
    VYO_ChannelIdRawImage = 0x8000  /* [usb] 16-bit raw image (frame mode 8) */
};

/* Pixel format: high nibble the kind, low nibble the bytes per pixel. */
typedef int32_t VYO_DataFormat;
enum {
    VYO_DataFormatUInt16 = 0x12,
    VYO_DataFormatUInt32 = 0x14,
    VYO_DataFormatSInt16 = 0x22,
    VYO_DataFormatFloat32 = 0x34,
    VYO_DataFormatAux0x42 = 0x42 /* [net] two bytes per pixel, camera-defined content (channel 4096) */
};

typedef int32_t VYO_Unit;
enum {
    VYO_UnitUnitless = 0,
    VYO_UnitMeter = 1,      /* [usb] float distances and coordinates */
    VYO_UnitMillimeter = 3, /* [net] uint16 distances, int16 coordinates */
    VYO_UnitAux4 = 4        /* [net] channel 32 in image modes 0 and 1: camera-defined unit */
};

/* One image of a frame. data holds xRes * yRes * (dataFormat & 0xF) bytes,
 * row by row. */
typedef struct VYO_Channel {
    VYO_ChannelId id;
    uint16_t xRes;
    uint16_t yRes;
    VYO_DataFormat dataFormat;
    VYO_Unit unit;
    uint32_t integrationTime;
    uint32_t modulationFrequency; /* [usb] hertz; [net] the 16-bit value of the frame header */
    uint8_t* data;
} VYO_Channel;

/* One exposure. The record, the channels array, every channel record and
 * every data buffer are separate heap blocks released together by
 * VYOfreeFrame. */
typedef struct VYO_Frame {
    uint8_t firmwareVersionNonFunc;
    uint8_t firmwareVersionMinor;
    uint8_t firmwareVersionMajor;
    float temperature1;
    float temperature2;
    float temperature3; /* 0 when the camera does not report it */
    uint32_t frameCounter;
    uint32_t timeStamp;
    VYO_Channel** channels;
    uint8_t channelCount;
    /* When the frame reached the host: microseconds since 1970-01-01 00:00 UTC
     * by the host's real-time clock (the clock NTP or PTP keeps in step with
     * other machines and sensors). [net] taken when the frame's last datagram
     * completed it, [usb] when its bulk transfer ended. 0: not known (a frame
     * the application built, or read from bytes that did not carry it).
     * Appended last, so the fields above keep their offsets. */
    uint64_t hostTimeStamp;
} VYO_Frame;

/* Camera identity. Allocated zero-filled by VYOgetDeviceInfo; the text and the
 * three address blocks are separate heap blocks owned by the record; release
 * the whole with VYOfreeDeviceInfo. [usb] fills only the first six fields. */
typedef struct VYO_DeviceInfo {
    uint32_t deviceType;
    char* productOrderNumber;
    uint32_t serialNumber;
    uint32_t firmwareVersionMajor;
    uint32_t firmwareVersionMinor;
    uint32_t firmwareVersionNonFunc;
    uint8_t* netAddress1;
    uint32_t netAddress1Len;
    uint8_t* netAddress2;
    uint32_t netAddress2Len;
    uint16_t netPort1;
    uint16_t netPort2;
    uint8_t* netAddress3;
    uint32_t netAddress3Len;
    uint16_t netPort3;
} VYO_DeviceInfo;

/* ---- handles and callbacks --------------------------------------------- */

/* One open camera. [net] the address of the handle's record; [usb] a small
 * non-zero 32-bit number stored in the pointer. NULL (0) means no handle. */
typedef struct VYO_HandleRecord* VYO_Handle;

/* Frame mode number: which numbers a library accepts and what frames they
 * give is stated at VYOsetFrameMode. */
typedef int32_t VYO_FrameMode;

/* [net] Policy of the frame queue when it is full. */
typedef int32_t VYO_QueueMode;
enum {
    VYO_QueueModeOff = 0,           /* no queue; VYOgetFrame is refused */
    VYO_QueueModeReplaceOldest = 1, /* the oldest queued frame makes room */
    VYO_QueueModeDiscardNewest = 2  /* the new frame is dropped */
};

/* Info events. The text is valid only during the call; copy it to keep it.
 * Called on library threads and on application threads inside a call. When
 * both are configured only infoEventEx is called. */
typedef void(VYO_CALL* VYO_InfoEventCallback)(VYO_EventId eventId, const char* text);
typedef void(VYO_CALL* VYO_InfoEventExCallback)(VYO_Handle handle, VYO_EventId eventId, const char* text);

/* Frame arrival: the frame is lent for the duration of the call; it must be
 * neither changed nor released (VYOcloneFrame keeps a copy). [net] called on
 * the data thread; [usb] called on the capture thread. */
typedef void(VYO_CALL* VYO_FrameArrivedCallback)(VYO_Frame* frame);
typedef void(VYO_CALL* VYO_FrameArrivedExCallback)(VYO_Handle handle, VYO_Frame* frame);

/* [usb] Discovery: info is valid only during the call. */
typedef void(VYO_CALL* VYO_DeviceFoundCallback)(VYO_DeviceInfo* info);

/* Flash progress: status is 0 while all goes well, a VYO_Status or (net) a
 * negative update code on failure; percentage 0 to 100. Called on the thread
 * that called VYOflashUpdate or VYOfirmwareUpdate. [net] During the transfer
 * (up to 75 %) it and the info events of that thread run under the handle's
 * control lock: a call they make into the same handle that needs the camera
 * is refused with VYO_StatusIllegalOperation instead of waiting for itself. */
typedef void(VYO_CALL* VYO_ProgressCallback)(VYO_Status status, uint8_t percentage);

/* ---- configuration record ---------------------------------------------- */

/* Every field occupies one 8-byte slot, in 32-bit and 64-bit builds alike:
 * field i starts at byte 8 * i, its value in the slot's first bytes. This
 * lets vyoConfigStructOrg describe the record to generic callers. */
#define VYO_CONFIG_SLOT(decl, name) \
    union {                         \
        decl;                       \
        uint64_t vyoSlot_##name;    \
    }

typedef struct VYO_Config {
    VYO_CONFIG_SLOT(const uint8_t* udpDataIpAddr, 0);        /* [net] data stream address (224.x: multicast group) */
    VYO_CONFIG_SLOT(uint8_t udpDataIpAddrLen, 1);            /* [net] 0: no data stream */
    VYO_CONFIG_SLOT(uint16_t udpDataPort, 2);                /* [net] */
    VYO_CONFIG_SLOT(const uint8_t* udpControlOutIpAddr, 3);  /* [net] camera address for UDP control */
    VYO_CONFIG_SLOT(uint8_t udpControlOutIpAddrLen, 4);
    VYO_CONFIG_SLOT(uint16_t udpControlOutPort, 5);
    VYO_CONFIG_SLOT(const uint8_t* udpControlInIpAddr, 6);   /* [net] local address for UDP control replies */
    VYO_CONFIG_SLOT(uint8_t udpControlInIpAddrLen, 7);
    VYO_CONFIG_SLOT(uint16_t udpControlInPort, 8);
    VYO_CONFIG_SLOT(const uint8_t* tcpDeviceIpAddr, 9);      /* [net] camera address for TCP control */
    VYO_CONFIG_SLOT(uint8_t tcpDeviceIpAddrLen, 10);
    VYO_CONFIG_SLOT(uint16_t tcpDataPort, 11);               /* kept, not used */
    VYO_CONFIG_SLOT(uint16_t tcpControlPort, 12);
    VYO_CONFIG_SLOT(const char* uartPortName, 13);           /* not read by either library */
    VYO_CONFIG_SLOT(uint32_t uartBaudRate, 14);
    VYO_CONFIG_SLOT(uint32_t uartDataBits, 15);
    VYO_CONFIG_SLOT(uint32_t uartStopBits, 16);
    VYO_CONFIG_SLOT(uint32_t uartParity, 17);
    VYO_CONFIG_SLOT(uint32_t uartTransmitterAddress, 18);
    VYO_CONFIG_SLOT(uint32_t uartReceiverAddress, 19);
    VYO_CONFIG_SLOT(uint32_t serialNumber, 20);              /* 0: any camera / no check */
    VYO_CONFIG_SLOT(const char* calibFileName, 21);          /* [usb] */
    VYO_CONFIG_SLOT(const char* zFactorsFileName, 22);       /* [usb] */
    VYO_CONFIG_SLOT(const char* wigglingFileName, 23);       /* [usb] */
    VYO_CONFIG_SLOT(VYO_FrameMode frameMode, 24);
    VYO_CONFIG_SLOT(VYO_InfoEventCallback infoEvent, 25);
    VYO_CONFIG_SLOT(VYO_InfoEventExCallback infoEventEx, 26);
    VYO_CONFIG_SLOT(uint8_t verbosity, 27);                  /* 0: silent, 15: every trace */
    VYO_CONFIG_SLOT(VYO_FrameArrivedCallback frameArrived, 28);
    VYO_CONFIG_SLOT(VYO_FrameArrivedExCallback frameArrivedEx, 29);
    VYO_CONFIG_SLOT(uint16_t frameQueueLength, 30);          /* [net] 0: no queue */
    VYO_CONFIG_SLOT(VYO_QueueMode frameQueueMode, 31);       /* [net] */
    VYO_CONFIG_SLOT(uint16_t averageWindowLength, 32);       /* [net] only; not supported, must be 0 */
} VYO_Config;

/* One entry of vyoConfigStructOrg. */
typedef struct VYO_ConfigFieldDesc {
    const char* fieldName;
    uint8_t isPointer; /* 1: the field holds the address of caller-owned bytes or text */
} VYO_ConfigFieldDesc;

/* ---- flash update ------------------------------------------------------- */

/* Flash content to write. [net] accepts 0, 1, 2, 4, 5, 6, 7; [usb] always
 * writes a firmware image whatever the target. */
typedef int32_t VYO_FlashTarget;
enum {
    VYO_FlashTarget0 = 0,
    VYO_FlashTargetFirmware = 1, /* used by VYOfirmwareUpdate */
    VYO_FlashTarget2 = 2,        /* [net] selects flashId and address */
    VYO_FlashTarget3 = 3,        /* refused by VyoNet */
    VYO_FlashTarget4 = 4,
    VYO_FlashTarget5 = 5,        /* [net] uses address */
    VYO_FlashTarget6 = 6,
    VYO_FlashTarget7 = 7
};

typedef struct VYO_FlashUpdateConfig {
    VYO_FlashTarget target;
    uint32_t flashId;     /* [net] target 2 only: 0 or 1 */
    uint32_t address;     /* [net] targets 2 and 5 only */
    const uint8_t* data;  /* the image; owned by the application, only read */
    uint32_t dataLen;
} VYO_FlashUpdateConfig;

/* ---- texts and version [both] ------------------------------------------ */

/* The enumerator name of a status ("VYO_StatusOk") or, for other values, the
 * number in decimal. textLen counts the terminator; too small:
 * VYO_StatusOutOfMemory and text untouched. Any thread, no handle. */
VYO_API VYO_Status VYO_CALL VYOstatusToString(VYO_Status status, char* text, uint16_t textLen);
VYO_API VYO_Status VYO_CALL VYOeventIdToString(VYO_EventId eventId, char* text, uint16_t textLen);

/* Library version, build date and time ("Mar 25 2015 - 17:13:12") and the
 * device-type codes the library supports. Every pointer may be NULL; each
 * group of outputs is filled only when its pointers are all given.
 * *supportedDeviceTypesLen holds the array's capacity on entry and the number
 * of codes on return. */
VYO_API VYO_Status VYO_CALL VYOgetVersion(uint32_t* versionMajor, uint32_t* versionMinor, uint32_t* versionNonFunc,
                                          char* buildDateTime, uint32_t buildDateTimeLen,
                                          uint16_t* supportedDeviceTypes, uint32_t* supportedDeviceTypesLen);

/* ---- configuration [both] ---------------------------------------------- */

/* Clears the record: 256 bytes in VyoUsb (fields 0 to 31), 264 in VyoNet. */
VYO_API VYO_Status VYO_CALL VYOinitConfig(VYO_Config* config);

/* Returns the field table; stores the field count (VyoUsb 32, VyoNet 33) and
 * the slot size (8) through the pointers that are given. */
VYO_API const VYO_ConfigFieldDesc* VYO_CALL VYOgetConfigStructOrg(uint32_t* fieldCount, uint8_t* fieldSlotSize);

/* The field table itself and its length, for callers that know fields by
 * name (bindings, configuration readers). */
VYO_API extern const VYO_ConfigFieldDesc vyoConfigStructOrg[];
VYO_API extern const uint32_t vyoConfigStructOrgLen;

/* ---- frames [both] ------------------------------------------------------ */

/* Point at the first channel of the kind asked for (no copy); valid until the
 * frame is released. No such channel: VYO_StatusInvalidDataFormat. */
VYO_API VYO_Status VYO_CALL VYOgetDistances(VYO_Frame* frame, void** data, VYO_DataFormat* dataFormat, VYO_Unit* unit,
                                            uint16_t* xRes, uint16_t* yRes);
VYO_API VYO_Status VYO_CALL VYOgetAmplitudes(VYO_Frame* frame, void** data, VYO_DataFormat* dataFormat, VYO_Unit* unit,
                                             uint16_t* xRes, uint16_t* yRes);
VYO_API VYO_Status VYO_CALL VYOgetFlags(VYO_Frame* frame, void** data, VYO_DataFormat* dataFormat, VYO_Unit* unit,
                                        uint16_t* xRes, uint16_t* yRes);
/* The last X, Y and Z channels; they must agree in format, unit and size. */
VYO_API VYO_Status VYO_CALL VYOgetXYZcoordinates(VYO_Frame* frame, void** xData, void** yData, void** zData,
                                                 VYO_DataFormat* dataFormat, VYO_Unit* unit, uint16_t* xRes,
                                                 uint16_t* yRes);

/* Deep copy owned by the caller. */
VYO_API VYO_Status VYO_CALL VYOcloneFrame(const VYO_Frame* frame, VYO_Frame** copy);
/* Releases a frame owned by the caller and sets *frame to NULL. */
VYO_API VYO_Status VYO_CALL VYOfreeFrame(VYO_Frame** frame);
/* Releases a record from VYOgetDeviceInfo (or a discovery callback's copy). */
VYO_API VYO_Status VYO_CALL VYOfreeDeviceInfo(VYO_DeviceInfo* info);

/* ---- serialization [net] ------------------------------------------------ */

/* A self-contained little-endian byte string of a frame, the same on every
 * build. *bufferLen: capacity on entry, bytes written on return. */
VYO_API VYO_Status VYO_CALL VYOgetSerializedLength(const VYO_Frame* frame, uint32_t* length);
VYO_API VYO_Status VYO_CALL VYOserializeFrame(const VYO_Frame* frame, uint8_t* buffer, uint32_t* bufferLen);
/* *bufferLen: bytes available on entry, bytes consumed on return, so frames
 * stored back to back are read one after the other. */
VYO_API VYO_Status VYO_CALL VYOdeserializeFrame(VYO_Frame** frame, const uint8_t* buffer, uint32_t* bufferLen);

/* ---- connection [both] -------------------------------------------------- */

/* Opens the camera the configuration describes. The configuration is read
 * once and may be discarded afterwards. On failure *handle is NULL and
 * nothing stays allocated. [net] A UDP data port another open handle of the
 * process uses gives VYO_StatusInvalidParameter, unless both handles name
 * the same multicast group (224.x.x.x), which share its port. */
VYO_API VYO_Status VYO_CALL VYOopen(const VYO_Config* config, VYO_Handle* handle);
/* Stops the handle's threads and releases everything, including frames still
 * queued. [net] sets *handle to NULL; waits up to 10 s for calls in flight.
 * Must not be called from a callback of the same handle. */
VYO_API VYO_Status VYO_CALL VYOclose(VYO_Handle* handle);
/* 1 while the handle is open. [usb] 1 for any non-zero handle. */
VYO_API uint8_t VYO_CALL VYOisRunning(VYO_Handle handle);
/* [net] 1 when every configured channel is connected. [usb] 1 for any non-zero handle. */
VYO_API uint8_t VYO_CALL VYOisConnected(VYO_Handle handle);
/* [net] Keep-alive period in seconds; 0 or less switches keep-alives off.
 * [usb] VYO_StatusNotSupported. */
VYO_API VYO_Status VYO_CALL VYOsetKeepAliveMsgInterval(VYO_Handle handle, float interval);
/* [net] Payload checksums on control requests (off after VYOopen).
 * [usb] VYO_StatusNotSupported. */
VYO_API VYO_Status VYO_CALL VYOsetControlCrcEnabled(VYO_Handle handle, uint8_t enabled);
/* [usb] Opens every attached camera in turn, calls deviceFound with its
 * information and closes it again; finished when it returns.
 * [net] VYO_StatusNotSupported. */
VYO_API VYO_Status VYO_CALL VYOstartDiscovery(const void* discoveryConfig, VYO_DeviceFoundCallback deviceFound);
/* VYO_StatusNotSupported in both libraries. */
VYO_API VYO_Status VYO_CALL VYOstopDiscovery(void);

/* ---- frames from the camera [both] ------------------------------------- */

/* [net] Takes the oldest queued frame (queue must be configured); timeout in
 * ms, 0 waits without limit (ends when the handle closes).
 * [usb] Fetches one frame from the camera; timeout 0 makes one attempt.
 * The frame belongs to the caller: release it with VYOfreeFrame. */
VYO_API VYO_Status VYO_CALL VYOgetFrame(VYO_Handle handle, VYO_Frame** frame, uint32_t timeout);

/* ---- stream statistics [both] ------------------------------------------- */

/* Counters of one handle's frame stream since VYOopen or the last
 * VYOresetStreamStatistics. Each datagram and each frame is counted once.
 * Set structSize to sizeof(VYO_StreamStatistics) before the call: an older,
 * smaller record gets the fields that fit, a newer, larger one the rest
 * zeroed. Fields marked [net] or [usb] stay 0 in the other library. */
typedef struct VYO_StreamStatistics {
    uint32_t structSize; /* set by the caller; later versions only append fields */
    uint32_t reserved;
    uint64_t framesDelivered;         /* handed to the callbacks and/or the queue; [usb] fetched and converted */
    uint64_t framesIncomplete;        /* [net] partial frames given up before they completed */
    uint64_t framesDecodeFailed;      /* assembled but refused by decoding or conversion */
    uint64_t framesQueueDropped;      /* [net] replaced (replace-oldest) or refused (discard-newest) by the queue */
    uint64_t datagramsReceived;       /* [net] every datagram taken from the socket */
    uint64_t datagramsCrcFailed;      /* [net] */
    uint64_t datagramsLengthMismatch; /* [net] header length differs from the datagram's, or its frame size from its frame's */
    uint64_t datagramsTooLarge;       /* [net] larger than the receive buffer (lost) */
    uint64_t datagramsForeign;        /* [net] from another sender than the camera */
    uint64_t datagramsRepeated;       /* [net] a packet index already stored for its frame */
    uint64_t datagramsOutOfRange;     /* [net] index or storage bound exceeded, version not 1, shorter than the header */
    uint64_t bytesReceived;           /* [net] datagram bytes taken from the socket (a too large one: what its buffer held) */
    uint64_t transferFailures;        /* [usb] register or data transfers that failed or timed out */
    uint64_t lastFrameCounter;        /* counter of the last delivered frame */
    uint64_t lastFrameHostTimeUs;     /* host monotonic clock (us) when the last frame was delivered; 0: none yet */
} VYO_StreamStatistics;

/* Copies the counters. VYO_StatusInvalidParameter for a null handle or record
 * or a structSize below 8; VYO_StatusIllegalOperation while the handle closes. */
VYO_API VYO_Status VYO_CALL VYOgetStreamStatistics(VYO_Handle handle, VYO_StreamStatistics* statistics);
/* Sets every counter back to 0. */
VYO_API VYO_Status VYO_CALL VYOresetStreamStatistics(VYO_Handle handle);

/* ---- registers and settings [both] -------------------------------------- */

/* Registers from address on; *count (optional, 1 when NULL) holds the number
 * asked for on entry and the number done on return.
 * [net] 16-bit registers 0 to 0xFFFF; [usb] 32-bit registers plus the library
 * registers 257, 480 (distance filter on/off) and 486 (filter window 3/5/7). */
VYO_API VYO_Status VYO_CALL VYOreadRegister(VYO_Handle handle, uint32_t address, uint32_t* data, uint32_t* count);
VYO_API VYO_Status VYO_CALL VYOwriteRegister(VYO_Handle handle, uint32_t address, const uint32_t* data,
                                             uint32_t* count);
/* [net] Reset command. [usb] VYO_StatusNotSupported. */
VYO_API VYO_Status VYO_CALL VYOsendReset(VYO_Handle handle);
/* [net] modes 0 (unchanged), 1, 3, 4, 5, 7.
 * [usb] modes 0, 1, 2, 3, 4, 6, 7, 8; takes effect at the next frame.
 * Any other mode gives VYO_StatusNotSupported and a level-1 GenericError
 * event naming the modes there are.
 * The channels of each mode's frames, in order: VYO_ChannelId,
 * VYO_DataFormat and VYO_Unit without their prefixes. Every channel has the
 * frame's size (the Ethernet camera's setting; 160 x 120 on the Q410 and
 * both simulators) but one marked own, whose size the camera sends with the
 * frame (80 x 60 from the simulated Ethernet camera). Ethernet modes 3 and
 * 4 give the same channels: the decoder reads both alike, and what the
 * camera measures differently in them is the camera's own.
 * | library | mode | channels |
 * |---|---|---|
 * | net | 1 | Distance UInt16 Millimeter, Amplitude UInt16 Unitless, Aux32 UInt16 Aux4, Amplitude UInt16 Unitless |
 * | net | 3 | X SInt16 Millimeter, Y SInt16 Millimeter, Z SInt16 Millimeter, Amplitude UInt16 Unitless |
 * | net | 4 | X SInt16 Millimeter, Y SInt16 Millimeter, Z SInt16 Millimeter, Amplitude UInt16 Unitless |
 * | net | 5 | Distance UInt16 Millimeter, Amplitude UInt16 Unitless, Aux4096 Aux0x42 Unitless own |
 * | net | 7 | Phase0 UInt16 Unitless, Phase1 UInt16 Unitless, Phase2 UInt16 Unitless, Phase3 UInt16 Unitless |
 * | usb | 0 | one channel per raw block the camera sends; the simulated Q410: Distance Float32 Meter, Amplitude Float32 Unitless, Flags UInt32 Unitless |
 * | usb | 1 | Distance Float32 Meter, Amplitude Float32 Unitless |
 * | usb | 2 | Distance Float32 Meter, Amplitude Float32 Unitless, Flags UInt32 Unitless |
 * | usb | 3 | X Float32 Meter, Y Float32 Meter, Z Float32 Meter |
 * | usb | 4 | X Float32 Meter, Y Float32 Meter, Z Float32 Meter, Amplitude Float32 Unitless |
 * | usb | 6 | X Float32 Meter, Y Float32 Meter, Z Float32 Meter, Amplitude Float32 Unitless, Flags UInt32 Unitless |
 * | usb | 7 | Phase0 UInt16 Unitless, Phase1 UInt16 Unitless, Phase2 UInt16 Unitless, Phase3 UInt16 Unitless |
 * | usb | 8 | RawImage UInt16 Unitless |
 */
VYO_API VYO_Status VYO_CALL VYOsetFrameMode(VYO_Handle handle, VYO_FrameMode frameMode);
/* The frame mode frames are made in now, by VYOsetFrameMode's numbers.
 * [net] read from the camera's mode register; a mode field that none of the
 * modes sets gives VYO_StatusInvalidConfiguration.
 * [usb] the handle's mode (the camera has no register naming it). */
VYO_API VYO_Status VYO_CALL VYOgetFrameMode(VYO_Handle handle, VYO_FrameMode* frameMode);
VYO_API VYO_Status VYO_CALL VYOgetIntegrationTime(VYO_Handle handle, uint32_t* integrationTime);
VYO_API VYO_Status VYO_CALL VYOsetIntegrationTime(VYO_Handle handle, uint32_t integrationTime);
VYO_API VYO_Status VYO_CALL VYOgetFrameRate(VYO_Handle handle, float* frameRate);
VYO_API VYO_Status VYO_CALL VYOsetFrameRate(VYO_Handle handle, float frameRate);
/* [net] only: one of 5, 7.5, 10, 15, 20, 25, 30 MHz, in Hz. */
VYO_API VYO_Status VYO_CALL VYOgetModulationFrequency(VYO_Handle handle, uint32_t* modulationFrequency);
VYO_API VYO_Status VYO_CALL VYOsetModulationFrequency(VYO_Handle handle, uint32_t modulationFrequency);
/* Global distance offset of the current modulation frequency
 * ([usb] millimetres). */
VYO_API VYO_Status VYO_CALL VYOgetGlobalOffset(VYO_Handle handle, float* globalOffset);
VYO_API VYO_Status VYO_CALL VYOsetGlobalOffset(VYO_Handle handle, float globalOffset);
/* Saves the current camera settings in its non-volatile memory. */
VYO_API VYO_Status VYO_CALL VYOwriteCurrentConfigToNvm(VYO_Handle handle);
/* [net] Restores the factory settings. [usb] VYO_StatusNotSupported. */
VYO_API VYO_Status VYO_CALL VYOrestoreDefaultConfig(VYO_Handle handle);

/* ---- device information [both] ------------------------------------------ */

/* A new record owned by the caller (VYOfreeDeviceInfo); NULL on failure. */
VYO_API VYO_Status VYO_CALL VYOgetDeviceInfo(VYO_Handle handle, VYO_DeviceInfo** deviceInfo);

/* ---- flash [both] -------------------------------------------------------- */

/* Writes request->data into the camera's flash; the image is never modified.
 * progress (optional) hears 0 at the start, 100 at success, and one call with
 * the failing status and 0 on failure. Blocks until the camera reports the
 * end of the update. */
VYO_API VYO_Status VYO_CALL VYOflashUpdate(VYO_Handle handle, const VYO_FlashUpdateConfig* request,
                                           VYO_ProgressCallback progress);
/* Reads the whole file and writes it as firmware (target 1). */
VYO_API VYO_Status VYO_CALL VYOfirmwareUpdate(VYO_Handle handle, const char* fileName, VYO_ProgressCallback progress);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VYO_VYO_H */
