// Exported register and settings functions of the Ethernet library.
#include "api_boundary.h"
#include "net_instance.h"
#include "registers.h"

using namespace vyo;
using namespace vyo::net;

namespace {

// The settings run as several register calls that trace themselves; the
// entry only holds the handle across them.
template <class Body>
VYO_Status onRegisters(VYO_Handle handle, Body&& body) {
    // The register and settings functions below meet here once their early checks have passed.
    // Each hands over a lambda that receives the entered instance, and the status of that lambda's
    // register function is meant for the caller. Passing a name instead of noTrace would add a
    // trace line on top of those the inner calls write.
    return enterApi(handle, noTrace, std::forward<Body>(body));
}

} // namespace

extern "C" {

// The count is settled as n before the handle is entered, so arguments that registerCount answers
// with 0 give VYO_StatusInvalidParameter whatever the handle is. The count pointer still travels
// along beside n.
VYO_API VYO_Status VYO_CALL VYOreadRegister(VYO_Handle handle, uint32_t address, uint32_t* data, uint32_t* count) {
    const uint32_t n = registerCount(address, data, count);
    if (n == 0) return VYO_StatusInvalidParameter;
    return onRegisters(handle, [&](NetInstance& i) { return readRegisters(i, address, data, n, count); });
}

// Follows the same order as reading: n first, then the handle, so a refused count never reaches
// writeRegisters.
VYO_API VYO_Status VYO_CALL VYOwriteRegister(VYO_Handle handle, uint32_t address, const uint32_t* data,
                                             uint32_t* count) {
    const uint32_t n = registerCount(address, data, count);
    if (n == 0) return VYO_StatusInvalidParameter;
    return onRegisters(handle, [&](NetInstance& i) { return writeRegisters(i, address, data, n, count); });
}

VYO_API VYO_Status VYO_CALL VYOsendReset(VYO_Handle handle) {
    return onRegisters(handle, [&](NetInstance& i) { return sendReset(i); });
}

// The test for mode 0 comes before the handle is entered, so that call returns VYO_StatusOk even
// with a null handle. Any other value, known or not, goes on to setFrameMode.
VYO_API VYO_Status VYO_CALL VYOsetFrameMode(VYO_Handle handle, VYO_FrameMode frameMode) {
    // Mode 0 leaves the camera alone; a mode there is not is refused with
    // an event, which needs the handle's callbacks.
    if (frameMode == 0) return VYO_StatusOk;
    return onRegisters(handle, [&](NetInstance& i) { return setFrameMode(i, frameMode); });
}

// Has no shortcut like the setter's: the handle has to be entered before the mode can be fetched.
VYO_API VYO_Status VYO_CALL VYOgetFrameMode(VYO_Handle handle, VYO_FrameMode* frameMode) {
    return onRegisters(handle, [&](NetInstance& i) { return getFrameMode(i, frameMode); });
}

VYO_API VYO_Status VYO_CALL VYOgetIntegrationTime(VYO_Handle handle, uint32_t* integrationTime) {
    return onRegisters(handle, [&](NetInstance& i) { return getIntegrationTime(i, integrationTime); });
}

// The number goes on without conversion or range check at this level; the outcome is decided in
// setIntegrationTime.
VYO_API VYO_Status VYO_CALL VYOsetIntegrationTime(VYO_Handle handle, uint32_t integrationTime) {
    return onRegisters(handle, [&](NetInstance& i) { return setIntegrationTime(i, integrationTime); });
}

VYO_API VYO_Status VYO_CALL VYOgetFrameRate(VYO_Handle handle, float* frameRate) {
    return onRegisters(handle, [&](NetInstance& i) { return getFrameRate(i, frameRate); });
}

VYO_API VYO_Status VYO_CALL VYOsetFrameRate(VYO_Handle handle, float frameRate) {
    return onRegisters(handle, [&](NetInstance& i) { return setFrameRate(i, frameRate); });
}

VYO_API VYO_Status VYO_CALL VYOgetModulationFrequency(VYO_Handle handle, uint32_t* modulationFrequency) {
    return onRegisters(handle, [&](NetInstance& i) { return getModulationFrequency(i, modulationFrequency); });
}

VYO_API VYO_Status VYO_CALL VYOsetModulationFrequency(VYO_Handle handle, uint32_t modulationFrequency) {
    return onRegisters(handle, [&](NetInstance& i) { return setModulationFrequency(i, modulationFrequency); });
}

VYO_API VYO_Status VYO_CALL VYOgetGlobalOffset(VYO_Handle handle, float* globalOffset) {
    return onRegisters(handle, [&](NetInstance& i) { return getGlobalOffset(i, globalOffset); });
}

VYO_API VYO_Status VYO_CALL VYOsetGlobalOffset(VYO_Handle handle, float globalOffset) {
    return onRegisters(handle, [&](NetInstance& i) { return setGlobalOffset(i, globalOffset); });
}

// One entry spans the whole operation, so a VYOclose from another thread waits until
// writeCurrentConfigToNvm has returned.
VYO_API VYO_Status VYO_CALL VYOwriteCurrentConfigToNvm(VYO_Handle handle) {
    return onRegisters(handle, [&](NetInstance& i) { return writeCurrentConfigToNvm(i); });
}

VYO_API VYO_Status VYO_CALL VYOrestoreDefaultConfig(VYO_Handle handle) {
    return onRegisters(handle, [&](NetInstance& i) { return restoreDefaultConfig(i); });
}

} // extern "C"
