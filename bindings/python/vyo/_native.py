"""ctypes declarations of the VYO interface (include/vyo/vyo.h)."""

import ctypes
import sys

# 32-bit Windows: every function and callback uses the callee-cleans
# convention and is exported as _NAME@BYTES.
STDCALL = sys.platform == "win32" and ctypes.sizeof(ctypes.c_void_p) == 4
if STDCALL:
    _FUNCTYPE = ctypes.WINFUNCTYPE
    LibraryLoader = ctypes.WinDLL
else:
    _FUNCTYPE = ctypes.CFUNCTYPE
    LibraryLoader = ctypes.CDLL


def exported_name(name, argtypes):
    """The name a library exports the function under on this platform."""
    if not STDCALL:
        return name
    return "_%s@%d" % (name, sum((ctypes.sizeof(t) + 3) // 4 * 4 for t in argtypes))

Status = ctypes.c_int32
Handle = ctypes.c_void_p


class Channel(ctypes.Structure):
    _fields_ = [
        ("id", ctypes.c_int32),
        ("xRes", ctypes.c_uint16),
        ("yRes", ctypes.c_uint16),
        ("dataFormat", ctypes.c_int32),
        ("unit", ctypes.c_int32),
        ("integrationTime", ctypes.c_uint32),
        ("modulationFrequency", ctypes.c_uint32),
        ("data", ctypes.POINTER(ctypes.c_uint8)),
    ]


class Frame(ctypes.Structure):
    _fields_ = [
        ("firmwareVersionNonFunc", ctypes.c_uint8),
        ("firmwareVersionMinor", ctypes.c_uint8),
        ("firmwareVersionMajor", ctypes.c_uint8),
        ("temperature1", ctypes.c_float),
        ("temperature2", ctypes.c_float),
        ("temperature3", ctypes.c_float),
        ("frameCounter", ctypes.c_uint32),
        ("timeStamp", ctypes.c_uint32),
        ("channels", ctypes.POINTER(ctypes.POINTER(Channel))),
        ("channelCount", ctypes.c_uint8),
        ("hostTimeStamp", ctypes.c_uint64),
    ]


class DeviceInfo(ctypes.Structure):
    _fields_ = [
        ("deviceType", ctypes.c_uint32),
        ("productOrderNumber", ctypes.c_char_p),
        ("serialNumber", ctypes.c_uint32),
        ("firmwareVersionMajor", ctypes.c_uint32),
        ("firmwareVersionMinor", ctypes.c_uint32),
        ("firmwareVersionNonFunc", ctypes.c_uint32),
        ("netAddress1", ctypes.POINTER(ctypes.c_uint8)),
        ("netAddress1Len", ctypes.c_uint32),
        ("netAddress2", ctypes.POINTER(ctypes.c_uint8)),
        ("netAddress2Len", ctypes.c_uint32),
        ("netPort1", ctypes.c_uint16),
        ("netPort2", ctypes.c_uint16),
        ("netAddress3", ctypes.POINTER(ctypes.c_uint8)),
        ("netAddress3Len", ctypes.c_uint32),
        ("netPort3", ctypes.c_uint16),
    ]


class ConfigFieldDesc(ctypes.Structure):
    _fields_ = [("fieldName", ctypes.c_char_p), ("isPointer", ctypes.c_uint8)]


class FlashUpdateConfig(ctypes.Structure):
    _fields_ = [
        ("target", ctypes.c_int32),
        ("flashId", ctypes.c_uint32),
        ("address", ctypes.c_uint32),
        ("data", ctypes.POINTER(ctypes.c_uint8)),
        ("dataLen", ctypes.c_uint32),
    ]


STREAM_STATISTICS_COUNTERS = (
    "framesDelivered", "framesIncomplete", "framesDecodeFailed", "framesQueueDropped",
    "datagramsReceived", "datagramsCrcFailed", "datagramsLengthMismatch", "datagramsTooLarge",
    "datagramsForeign", "datagramsRepeated", "datagramsOutOfRange", "bytesReceived",
    "transferFailures", "lastFrameCounter", "lastFrameHostTimeUs",
)


class StreamStatistics(ctypes.Structure):
    _fields_ = [("structSize", ctypes.c_uint32), ("reserved", ctypes.c_uint32)] + [
        (name, ctypes.c_uint64) for name in STREAM_STATISTICS_COUNTERS
    ]


FramePtr = ctypes.POINTER(Frame)
InfoEventCallback = _FUNCTYPE(None, ctypes.c_int32, ctypes.c_char_p)
InfoEventExCallback = _FUNCTYPE(None, Handle, ctypes.c_int32, ctypes.c_char_p)
FrameArrivedCallback = _FUNCTYPE(None, FramePtr)
FrameArrivedExCallback = _FUNCTYPE(None, Handle, FramePtr)
DeviceFoundCallback = _FUNCTYPE(None, ctypes.POINTER(DeviceInfo))
ProgressCallback = _FUNCTYPE(None, Status, ctypes.c_uint8)

P = ctypes.POINTER
u8, u16, u32, f32 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_float
vp = ctypes.c_void_p

# name: (result type, argument types); functions VyoUsb lacks are optional.
FUNCTIONS = {
    "VYOstatusToString": (Status, [Status, ctypes.c_char_p, u16]),
    "VYOeventIdToString": (Status, [ctypes.c_int32, ctypes.c_char_p, u16]),
    "VYOgetVersion": (Status, [P(u32), P(u32), P(u32), ctypes.c_char_p, u32, P(u16), P(u32)]),
    "VYOinitConfig": (Status, [vp]),
    "VYOgetConfigStructOrg": (P(ConfigFieldDesc), [P(u32), P(u8)]),
    "VYOgetDistances": (Status, [FramePtr, P(vp), P(ctypes.c_int32), P(ctypes.c_int32), P(u16), P(u16)]),
    "VYOgetAmplitudes": (Status, [FramePtr, P(vp), P(ctypes.c_int32), P(ctypes.c_int32), P(u16), P(u16)]),
    "VYOgetFlags": (Status, [FramePtr, P(vp), P(ctypes.c_int32), P(ctypes.c_int32), P(u16), P(u16)]),
    "VYOgetXYZcoordinates": (Status, [FramePtr, P(vp), P(vp), P(vp), P(ctypes.c_int32), P(ctypes.c_int32),
                                      P(u16), P(u16)]),
    "VYOcloneFrame": (Status, [FramePtr, P(FramePtr)]),
    "VYOfreeFrame": (Status, [P(FramePtr)]),
    "VYOfreeDeviceInfo": (Status, [P(DeviceInfo)]),
    "VYOopen": (Status, [vp, P(Handle)]),
    "VYOclose": (Status, [P(Handle)]),
    "VYOisRunning": (u8, [Handle]),
    "VYOisConnected": (u8, [Handle]),
    "VYOsetKeepAliveMsgInterval": (Status, [Handle, f32]),
    "VYOsetControlCrcEnabled": (Status, [Handle, u8]),
    "VYOstartDiscovery": (Status, [vp, DeviceFoundCallback]),
    "VYOstopDiscovery": (Status, []),
    "VYOgetFrame": (Status, [Handle, P(FramePtr), u32]),
    "VYOgetStreamStatistics": (Status, [Handle, P(StreamStatistics)]),
    "VYOresetStreamStatistics": (Status, [Handle]),
    "VYOreadRegister": (Status, [Handle, u32, P(u32), P(u32)]),
    "VYOwriteRegister": (Status, [Handle, u32, P(u32), P(u32)]),
    "VYOsendReset": (Status, [Handle]),
    "VYOsetFrameMode": (Status, [Handle, ctypes.c_int32]),
    "VYOgetFrameMode": (Status, [Handle, P(ctypes.c_int32)]),
    "VYOgetIntegrationTime": (Status, [Handle, P(u32)]),
    "VYOsetIntegrationTime": (Status, [Handle, u32]),
    "VYOgetFrameRate": (Status, [Handle, P(f32)]),
    "VYOsetFrameRate": (Status, [Handle, f32]),
    "VYOgetModulationFrequency": (Status, [Handle, P(u32)]),
    "VYOsetModulationFrequency": (Status, [Handle, u32]),
    "VYOgetGlobalOffset": (Status, [Handle, P(f32)]),
    "VYOsetGlobalOffset": (Status, [Handle, f32]),
    "VYOwriteCurrentConfigToNvm": (Status, [Handle]),
    "VYOrestoreDefaultConfig": (Status, [Handle]),
    "VYOgetDeviceInfo": (Status, [Handle, P(P(DeviceInfo))]),
    "VYOflashUpdate": (Status, [Handle, P(FlashUpdateConfig), ProgressCallback]),
    "VYOfirmwareUpdate": (Status, [Handle, ctypes.c_char_p, ProgressCallback]),
}
OPTIONAL_FUNCTIONS = {
    "VYOgetSerializedLength": (Status, [FramePtr, P(u32)]),
    "VYOserializeFrame": (Status, [FramePtr, P(u8), P(u32)]),
    "VYOdeserializeFrame": (Status, [P(FramePtr), P(u8), P(u32)]),
}
