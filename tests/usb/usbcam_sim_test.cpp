// The simulator on its own, through the libusb-0.1 interface an application sees.
#include <gtest/gtest.h>

#include "libusb0/libusb01.h"

#include <cerrno>
#include <chrono>

#include "sim/usbcam/usbcam_sim.h"

namespace {

struct usb_device* firstCamera() {
    usb_init();
    usb_find_busses();
    usb_find_devices();
    for (struct usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next)
        for (struct usb_device* d = bus->devices; d != nullptr; d = d->next)
            if (d->descriptor.idVendor == USBCAM_DEFAULT_VENDOR_ID) return d;
    return nullptr;
}

uint32_t be32(const unsigned char* v) {
    return (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3];
}

// Register 3 (the pending frame's length), then the data command that takes
// the frame away; answers the length.
uint32_t takeFrame(usb_dev_handle* h) {
    const char readLength[8] = {8, 0, 0, 0, 0x20, 0, 1, 3};
    const char readData[8] = {8, 0, 0, 0, 0x40, 0, 0, 0};
    unsigned char status[4], value[4] = {};
    usb_bulk_write(h, 0x06, readLength, 8, 5000);
    usb_bulk_read(h, 0x88, reinterpret_cast<char*>(status), 4, 5000);
    usb_bulk_read(h, 0x88, reinterpret_cast<char*>(value), 4, 5000);
    usb_bulk_write(h, 0x06, readData, 8, 5000);
    usb_bulk_read(h, 0x88, reinterpret_cast<char*>(status), 4, 5000);
    return be32(value);
}

class Sim : public ::testing::Test {
protected:
    void SetUp() override { usbcam_sim_reset(); }
    void TearDown() override { usbcam_sim_reset(); }
};

TEST_F(Sim, DescribesOneConfigurationWithThreeBulkEndpoints) {
    usbcam_sim_attach(1);
    struct usb_device* d = firstCamera();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->descriptor.idProduct, USBCAM_DEFAULT_PRODUCT_ID);
    ASSERT_EQ(d->descriptor.bNumConfigurations, 1);
    const usb_interface_descriptor& alt = d->config[0].interface[0].altsetting[0];
    ASSERT_EQ(alt.bNumEndpoints, 3);
    EXPECT_EQ(alt.endpoint[0].bEndpointAddress, 0x06);
    EXPECT_EQ(alt.endpoint[1].bEndpointAddress, 0x88);
    EXPECT_EQ(alt.endpoint[2].bEndpointAddress, 0x82);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(alt.endpoint[i].bmAttributes & USB_ENDPOINT_TYPE_MASK, USB_ENDPOINT_TYPE_BULK);
}

TEST_F(Sim, ClaimsAreExclusiveUntilClosed) {
    int cam = usbcam_sim_attach(1);
    struct usb_device* d = firstCamera();
    usb_dev_handle* a = usb_open(d);
    usb_dev_handle* b = usb_open(d);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(usb_claim_interface(a, 0), 0);
    EXPECT_EQ(usb_claim_interface(b, 0), -EBUSY);
    char reply[4];
    EXPECT_EQ(usb_bulk_read(b, 0x88, reply, 4, 100), -EBUSY);
    EXPECT_EQ(usb_close(a), 0);
    EXPECT_FALSE(usbcam_sim_is_claimed(cam));
    EXPECT_EQ(usb_claim_interface(b, 0), 0);
    EXPECT_EQ(usb_close(b), 0);
    EXPECT_EQ(usbcam_sim_open_handle_count(), 0);
}

TEST_F(Sim, RegisterReadAnswersStatusAndValue) {
    int cam = usbcam_sim_attach(0x12345);
    usb_dev_handle* h = usb_open(firstCamera());
    ASSERT_EQ(usb_claim_interface(h, 0), 0);
    const char header[8] = {8, 0, 0, 0, 0x20, 0, 1, 1};
    EXPECT_EQ(usb_bulk_write(h, 0x06, header, 8, 5000), 8);
    unsigned char status[4], value[4];
    EXPECT_EQ(usb_bulk_read(h, 0x88, reinterpret_cast<char*>(status), 4, 5000), 4);
    EXPECT_EQ(status[1], 0);
    EXPECT_EQ(usb_bulk_read(h, 0x88, reinterpret_cast<char*>(value), 4, 5000), 4);
    EXPECT_EQ(value[0], 0x00); // model 1 in bits 31-20, serial below
    EXPECT_EQ(value[1], 0x11);
    EXPECT_EQ(value[2], 0x23);
    EXPECT_EQ(value[3], 0x45);
    EXPECT_EQ(usb_bulk_read(h, 0x88, reinterpret_cast<char*>(value), 4, 5000), -ETIMEDOUT);
    usbcam_sim_detach(cam);
    EXPECT_EQ(usb_bulk_write(h, 0x06, header, 8, 5000), -ENODEV);
    EXPECT_EQ(usb_close(h), 0);
}

TEST_F(Sim, FrameModeRegistersChooseTheBlocks) {
    int cam = usbcam_sim_attach(1);
    usb_dev_handle* h = usb_open(firstCamera());
    ASSERT_EQ(usb_claim_interface(h, 0), 0);
    auto nextLength = [&] { return takeFrame(h); };
    EXPECT_EQ(nextLength(), 3u * USBCAM_BLOCK_BYTES); // distance, amplitude, flags
    usbcam_sim_set_register(cam, 15, 0x1FE017E0);
    EXPECT_EQ(nextLength(), 4u * USBCAM_BLOCK_BYTES); // four phases
    usbcam_sim_set_register(cam, 133, 1);
    EXPECT_EQ(nextLength(), 1u * USBCAM_BLOCK_BYTES); // one 16-bit image
    const int codes[2] = {5, 1};
    usbcam_sim_set_block_layout(cam, codes, 2);
    EXPECT_EQ(nextLength(), 2u * USBCAM_BLOCK_BYTES);
    EXPECT_EQ(usbcam_sim_frame_counter(cam), 4u);
    usb_close(h);
}

// The option makes an empty endpoint wait out its time-out (a lower bound
// only; a loaded machine may take longer).
TEST_F(Sim, RealTimeoutsWaitOnAnEmptyEndpoint) {
    usbcam_sim_attach(1);
    usb_dev_handle* h = usb_open(firstCamera());
    ASSERT_EQ(usb_claim_interface(h, 0), 0);
    usbcam_sim_set_real_timeouts(1);
    char buffer[4];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(usb_bulk_read(h, 0x82, buffer, 4, 200), -ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    usb_close(h);
}

// A paced camera has a frame ready once per period of its frame-rate
// register: the sixth frame at 25 frames/s is due five periods after the
// first, which is due no earlier than the first request (a lower bound
// only). A reply read that gives up before the frame is due times out, and
// the answer waits for the next read.
TEST_F(Sim, PacedCameraDeliversFramesAtItsFrameRate) {
    int cam = usbcam_sim_attach(1);
    usbcam_sim_set_register(cam, 127, 25);
    ASSERT_EQ(usbcam_sim_set_frame_pacing(cam, 1), 0);
    usb_dev_handle* h = usb_open(firstCamera());
    ASSERT_EQ(usb_claim_interface(h, 0), 0);
    const auto first = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i) ASSERT_EQ(takeFrame(h), 3u * USBCAM_BLOCK_BYTES);
    EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(200));

    // Slower: one frame per second, so the next one is far off.
    usbcam_sim_set_register(cam, 127, 1);
    ASSERT_EQ(takeFrame(h), 3u * USBCAM_BLOCK_BYTES);
    const char readLength[8] = {8, 0, 0, 0, 0x20, 0, 1, 3};
    unsigned char status[4], value[4];
    ASSERT_EQ(usb_bulk_write(h, 0x06, readLength, 8, 5000), 8);
    EXPECT_EQ(usb_bulk_read(h, 0x88, reinterpret_cast<char*>(status), 4, 1), -ETIMEDOUT);
    EXPECT_EQ(usb_bulk_read(h, 0x88, reinterpret_cast<char*>(status), 4, 5000), 4);
    EXPECT_EQ(status[1], 0);
    EXPECT_EQ(usb_bulk_read(h, 0x88, reinterpret_cast<char*>(value), 4, 5000), 4);
    EXPECT_EQ(be32(value), 3u * USBCAM_BLOCK_BYTES);
    EXPECT_EQ(usbcam_sim_frame_counter(cam), 8u);

    // Unpaced again: the next frame is ready at once (no read times out).
    ASSERT_EQ(usbcam_sim_set_frame_pacing(cam, 0), 0);
    const char readData[8] = {8, 0, 0, 0, 0x40, 0, 0, 0};
    ASSERT_EQ(usb_bulk_write(h, 0x06, readData, 8, 5000), 8);
    EXPECT_EQ(usb_bulk_read(h, 0x88, reinterpret_cast<char*>(status), 4, 5000), 4);
    ASSERT_EQ(usb_bulk_write(h, 0x06, readLength, 8, 5000), 8);
    EXPECT_EQ(usb_bulk_read(h, 0x88, reinterpret_cast<char*>(status), 4, 0), 4);
    usb_close(h);
}

// Old firmware at 0.1 frames/s (register 131 = 2 500 000 x 4 us = 10 s):
// the next frame still comes within the library's 5 s bulk time-out, since
// an answer held back past it would be taken for the next request's.
TEST_F(Sim, PacedFramePeriodStaysInsideTheBulkTimeOut) {
    int cam = usbcam_sim_attach(1);
    usbcam_sim_set_register(cam, 127, 0);
    usbcam_sim_set_register(cam, 131, 2500000);
    ASSERT_EQ(usbcam_sim_set_frame_pacing(cam, 1), 0);
    usb_dev_handle* h = usb_open(firstCamera());
    ASSERT_EQ(usb_claim_interface(h, 0), 0);
    ASSERT_EQ(takeFrame(h), 3u * USBCAM_BLOCK_BYTES); // due at once
    const char readLength[8] = {8, 0, 0, 0, 0x20, 0, 1, 3};
    unsigned char status[4], value[4];
    ASSERT_EQ(usb_bulk_write(h, 0x06, readLength, 8, 5000), 8);
    EXPECT_EQ(usb_bulk_read(h, 0x88, reinterpret_cast<char*>(status), 4, 5000), 4);
    EXPECT_EQ(usb_bulk_read(h, 0x88, reinterpret_cast<char*>(value), 4, 5000), 4);
    EXPECT_EQ(be32(value), 3u * USBCAM_BLOCK_BYTES);
    usb_close(h);
}

} // namespace
