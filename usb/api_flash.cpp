// Exported functions: firmware into the camera's flash.
#include "usb_instance.h"
#include "flash_update.h"

using namespace vyo::usb;

extern "C" {

VYO_API VYO_Status VYO_CALL VYOflashUpdate(VYO_Handle handle, const VYO_FlashUpdateConfig* request,
                                           VYO_ProgressCallback progress) {
    return vyo::guardedCall([&]() -> VYO_Status {
        InstanceLease lease = enterInstance(handle);
        // A refusal must also reach the progress callback, which is why the lease is taken here in
        // the open. Null data passes when dataLen is 0, so flashUpdate has to expect that pair.
        if (!lease || request == nullptr || (request->data == nullptr && request->dataLen != 0)) {
            if (progress != nullptr) progress(VYO_StatusInvalidParameter, 0);
            return VYO_StatusInvalidParameter;
        }
        return flashUpdate(*lease, *request, progress);
    });
}

VYO_API VYO_Status VYO_CALL VYOfirmwareUpdate(VYO_Handle handle, const char* fileName, VYO_ProgressCallback progress) {
    // Unlike VYOflashUpdate, a null file name is answered by the return value alone; progress is
    // not called.
    if (fileName == nullptr) return VYO_StatusInvalidParameter;
    return enterApi(handle, "VYOfirmwareUpdate", [&](UsbInstance& i) { return firmwareUpdate(i, fileName, progress); });
}

} // extern "C"
