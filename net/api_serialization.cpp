// Frame serialization is offered by the Ethernet library only.
#include "common/api_boundary.h"
#include "common/serialization.h"

extern "C" {

// Exports the shared frame serialization through guardedCall. No handle is involved, so frames can
// be converted without an open camera; a caller asks for the length first, provides a buffer of
// that size and then serializes into it.
VYO_API VYO_Status VYO_CALL VYOgetSerializedLength(const VYO_Frame* frame, uint32_t* length) {
    return vyo::guardedCall([&] { return vyo::getSerializedLength(frame, length); });
}

VYO_API VYO_Status VYO_CALL VYOserializeFrame(const VYO_Frame* frame, uint8_t* buffer, uint32_t* bufferLen) {
    return vyo::guardedCall([&] { return vyo::serializeFrame(frame, buffer, bufferLen); });
}

VYO_API VYO_Status VYO_CALL VYOdeserializeFrame(VYO_Frame** frame, const uint8_t* buffer, uint32_t* bufferLen) {
    return vyo::guardedCall([&] { return vyo::deserializeFrame(frame, buffer, bufferLen); });
}

} // extern "C"
