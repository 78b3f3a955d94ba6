// Exported register and settings functions of the Ethernet library.
#include "api_boundary.h"
#include "net_instance.h"
#include "registers.h"

using namespace vyo;
using namespace vyo::net;

extern "C" {

VYO_API VYO_Status VYO_CALL VYOreadRegister(VYO_Handle handle, uint32_t address, uint32_t* data, uint32_t* count) {
    return guardedCall([&] { return readRegisters(fromHandle(handle), address, data, count); });
}

VYO_API VYO_Status VYO_CALL VYOwriteRegister(VYO_Handle handle, uint32_t address, const uint32_t* data,
                                             uint32_t* count) {
    return guardedCall([&] { return writeRegisters(fromHandle(handle), address, data, count); });
}

VYO_API VYO_Status VYO_CALL VYOsendReset(VYO_Handle handle) {
    return guardedCall([&] { return sendReset(fromHandle(handle)); });
}

VYO_API VYO_Status VYO_CALL VYOsetFrameMode(VYO_Handle handle, VYO_FrameMode frameMode) {
    return guardedCall([&] { return setFrameMode(fromHandle(handle), frameMode); });
}

VYO_API VYO_Status VYO_CALL VYOgetIntegrationTime(VYO_Handle handle, uint32_t* integrationTime) {
    return guardedCall([&] { return getIntegrationTime(fromHandle(handle), integrationTime); });
}

VYO_API VYO_Status VYO_CALL VYOsetIntegrationTime(VYO_Handle handle, uint32_t integrationTime) {
    return guardedCall([&] { return setIntegrationTime(fromHandle(handle), integrationTime); });
}

VYO_API VYO_Status VYO_CALL VYOgetFrameRate(VYO_Handle handle, float* frameRate) {
    return guardedCall([&] { return getFrameRate(fromHandle(handle), frameRate); });
}

VYO_API VYO_Status VYO_CALL VYOsetFrameRate(VYO_Handle handle, float frameRate) {
    return guardedCall([&] { return setFrameRate(fromHandle(handle), frameRate); });
}

VYO_API VYO_Status VYO_CALL VYOgetModulationFrequency(VYO_Handle handle, uint32_t* modulationFrequency) {
    return guardedCall([&] { return getModulationFrequency(fromHandle(handle), modulationFrequency); });
}

VYO_API VYO_Status VYO_CALL VYOsetModulationFrequency(VYO_Handle handle, uint32_t modulationFrequency) {
    return guardedCall([&] { return setModulationFrequency(fromHandle(handle), modulationFrequency); });
}

VYO_API VYO_Status VYO_CALL VYOgetGlobalOffset(VYO_Handle handle, float* globalOffset) {
    return guardedCall([&] { return getGlobalOffset(fromHandle(handle), globalOffset); });
}

VYO_API VYO_Status VYO_CALL VYOsetGlobalOffset(VYO_Handle handle, float globalOffset) {
    return guardedCall([&] { return setGlobalOffset(fromHandle(handle), globalOffset); });
}

VYO_API VYO_Status VYO_CALL VYOwriteCurrentConfigToNvm(VYO_Handle handle) {
    return guardedCall([&] { return writeCurrentConfigToNvm(fromHandle(handle)); });
}

VYO_API VYO_Status VYO_CALL VYOrestoreDefaultConfig(VYO_Handle handle) {
    return guardedCall([&] { return restoreDefaultConfig(fromHandle(handle)); });
}

} // extern "C"
