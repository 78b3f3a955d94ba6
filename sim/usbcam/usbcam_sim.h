/*
 * usbcam_sim.h - control of the simulated Q410 cameras.
 *
 * The simulator is a drop-in libusb-0.1 (libusb-0.1.so.4): a process that
 * loads it in place of the real library sees the cameras attached here on
 * one simulated bus. These functions are the tests' side; the usb_*
 * functions are the application's side. All functions are thread-safe.
 *
 * Camera model
 *   Device descriptor: vendor/product ids as set (defaults below), one
 *   configuration (value 1), one interface (number 0, alternate setting 0)
 *   with the bulk endpoints 0x06 (out), 0x88 (in, replies), 0x82 (in, data).
 *   An interface claimed through one open handle cannot be claimed through
 *   another (-EBUSY). usb_close releases the claim.
 *
 *   Commands on 0x06 (header little-endian length, code, 0, count, address,
 *   big-endian value for 12-byte headers):
 *     0x20 register read  -> status reply, value reply (big-endian)
 *     0x30 register write -> status reply, a second 4-byte reply (the value)
 *     0x40 data read      -> status reply; the pending frame goes to 0x82
 *     0x10 addr 20/21     -> flash command (21: unlock word or 0; 20: store
 *                            command 1 config, 16 wiggling, 0xA0 firmware,
 *                            only while unlocked) -> status reply
 *     0x10 addr 0x13      -> file transfer of type 16 or 0xA0; the payload
 *                            (length - 12 bytes) follows in the next write,
 *                            then the status reply. Firmware words arrive
 *                            byte-reversed; the camera restores and keeps
 *                            the image (a trailing partial word as sent).
 *   A status reply is 4 bytes: 0, result code, 0, 0. Refusals use code 3
 *   (unknown command, locked register 20, unknown transfer type, a payload
 *   of another length than announced, an empty firmware image, nothing
 *   uploaded to store); register commands with a count other than 1 use 2.
 *   Each reply is one packet on 0x88; a read takes one packet.
 *
 *   Registers (256 words): reading register 3 prepares the next frame if
 *   none is pending and gives its byte count. Writes to registers 0 to 3 are
 *   accepted and ignored (status 0). Defaults: 1 = model 1 << 20 | serial,
 *   2 = 0x01092015 (new firmware), 15 = 0x028017C0, 132 = 0x123, 133 = 4,
 *   56 = version 2.3.4 (0x10C4), 127 = 40, 129 = 1000, 130 = 20000000,
 *   131 = 0, 120-126 and 134 = 0.
 *
 *   Frames: blocks of 38912 bytes (512-byte header of 128 big-endian words,
 *   then 160 x 120 little-endian 16-bit codes, each row stored last column
 *   first). Without a layout set, registers 15/133 choose the blocks:
 *     133 == 1                 -> 1 block, content code 3 (frame mode 8)
 *     else bit 5 of 15 set     -> 4 blocks, code 5 each (frame mode 7)
 *     else                     -> 3 blocks, codes 1, 2, 4 (modes 1-4, 6)
 *   Header words: 2 = register 2, 4 = 120, 5 = 160, 13 = content code,
 *   16/17/18 = 400 (25.0 degrees), 97 = register 129, 98 = register 130,
 *   106 = frame counter n, 107 = the camera's clock in milliseconds when
 *   the frame was taken (1000 + n x the frame period, in whole ms, so it
 *   follows the frame rate); words can be overridden.
 *   The frame counter n starts at 1 and counts frames prepared.
 *   Pixel codes: usbcam_default_code below, unless a scene function is set.
 *
 *   An empty in-endpoint answers a read with -ETIMEDOUT at once, unless
 *   usbcam_sim_set_real_timeouts(1) makes it wait the time-out first.
 */
#ifndef USBCAM_SIM_H
#define USBCAM_SIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define USBCAM_DEFAULT_VENDOR_ID 0x1FC9
#define USBCAM_DEFAULT_PRODUCT_ID 0x0410
/* The word the camera wants in register 21 before it accepts register 20. */
#define USBCAM_DEFAULT_UNLOCK_WORD 0x5AFEC0DEu
#define USBCAM_BLOCK_BYTES 38912
#define USBCAM_MAX_CAMERAS 32
#define USBCAM_LONGEST_FRAME_PERIOD_US 4000000u

/* Default pixel code of output pixel (row, col) of a block with the given
 * content code in frame n (the library's image orientation). */
static inline uint16_t usbcam_default_code(int content, uint32_t n, int row, int col) {
    return (uint16_t)((((unsigned)content & 0xFu) << 12) | ((n + (uint32_t)row * 160u + (uint32_t)col) & 0x0FFFu));
}

typedef uint16_t (*usbcam_scene_fn)(void* context, int content, uint32_t frameCounter, int row, int col);

/* A scene for people trying the project: a wall at about 3 m and a ball at
 * 1.6 m moving across it, as codes at 20 MHz. The vyo tool, the Python
 * binding and USBCAM_SIM_CAMERAS cameras show it. Two fixed patches of the
 * wall are what real rooms have: a dark, absorbing one (rows 0-14, columns
 * 0-19) gives too little light, a retro-reflector (rows 96-105, columns
 * 130-139) saturates. Both have distance code 0 (no measurement) and a flag
 * code saying why. context: null, or a usbcam_room_options. */
#define USBCAM_ROOM_FLAG_LOW_SIGNAL 0x0001u
#define USBCAM_ROOM_FLAG_SATURATED 0x0002u
#define USBCAM_ROOM_SATURATED_AMPLITUDE 4095u
typedef struct usbcam_room_options {
    int invalidPixels; /* 0: every pixel measured (no dark patch, no reflector) */
} usbcam_room_options;
uint16_t usbcam_room_scene(void* context, int content, uint32_t frameCounter, int row, int col);

/* Loaded with USBCAM_SIM_CAMERAS set (a count, or a comma-separated list of
 * serial numbers), the simulator attaches those cameras before main() runs,
 * so an unmodified program finds them, paced and filming usbcam_room_scene. */

/* Detaches every camera, forgets faults, events and options. Handles still
 * open keep failing with -ENODEV until closed. */
void usbcam_sim_reset(void);

/* Attaches a camera with the given serial number (bits 19-0 of register 1);
 * returns its id (>= 0) or -1 when USBCAM_MAX_CAMERAS are attached. The
 * camera appears at the next usb_find_devices. */
int usbcam_sim_attach(uint32_t serial);
/* Unplugs: pending and later transfers on its handles fail with -ENODEV. */
int usbcam_sim_detach(int camera);

int usbcam_sim_set_ids(int camera, uint16_t vendorId, uint16_t productId);
int usbcam_sim_set_register(int camera, unsigned reg, uint32_t value);
int usbcam_sim_get_register(int camera, unsigned reg, uint32_t* value);
int usbcam_sim_set_serial(int camera, uint32_t serial);
int usbcam_sim_set_model(int camera, uint32_t model); /* bits 31-20 of register 1 */
int usbcam_sim_set_unlock_word(int camera, uint32_t word);

/* Content codes of the blocks of every following frame, in block order
 * (1 to 4 blocks, any codes); count 0 returns to the register choice. */
int usbcam_sim_set_block_layout(int camera, const int* codes, int count);
/* Overrides header word `word` (0-127) of every block of the following
 * frames; usbcam_sim_clear_header_words drops all overrides. */
int usbcam_sim_set_header_word(int camera, int word, uint32_t value);
int usbcam_sim_clear_header_words(int camera);
/* NULL restores usbcam_default_code. */
int usbcam_sim_set_scene(int camera, usbcam_scene_fn fn, void* context);
/* Counter of the last frame prepared (0 before the first). */
uint32_t usbcam_sim_frame_counter(int camera);

typedef enum usbcam_fault_kind {
    USBCAM_FAULT_FAIL_TRANSFER = 1,  /* the transfer fails with -EIO, nothing moves */
    USBCAM_FAULT_SHORT_TRANSFER = 2, /* `value` bytes fewer move (a read delivers less, a write takes less) */
    USBCAM_FAULT_TIMEOUT = 3,        /* the transfer fails with -ETIMEDOUT, nothing moves */
    USBCAM_FAULT_STATUS_CODE = 4,    /* a status reply carries `value` as its result code */
    USBCAM_FAULT_SHORT_FRAME = 5,    /* a frame delivers `value` bytes fewer than register 3 announced */
    USBCAM_FAULT_UNPLUG = 6,         /* the camera is detached as the transfer starts */
    USBCAM_FAULT_CLOSE_FAILS = 7     /* usb_close reports -EIO (the handle is released all the same) */
} usbcam_fault_kind;

/* Arms one fault. It fires on the (skip+1)-th matching event and then is
 * spent: for transfer faults a bulk transfer on `endpoint` (0: any
 * endpoint), for STATUS_CODE a status reply, for SHORT_FRAME a frame
 * prepared, for CLOSE_FAILS a usb_close. */
int usbcam_sim_inject_fault(int camera, usbcam_fault_kind kind, int endpoint, unsigned skip, int value);
int usbcam_sim_clear_faults(int camera);

void usbcam_sim_set_real_timeouts(int enabled);

/* Paces a camera to its frame rate, as a real one streams: a new frame is
 * ready once per frame period (register 127 in frames per second; when it is
 * 0, register 131 x 4 us; when that is 0 too, register 129 x 4 us + 1500 us;
 * at most USBCAM_LONGEST_FRAME_PERIOD_US, inside the library's bulk time-out),
 * and the reply to the request for it (the register-3 read, or the data
 * command) comes when it is ready. A reader that falls behind gets the next
 * frame at once. Off by default, so tests run as fast as they ask; the vyo
 * tool, the Python simulator and USBCAM_SIM_CAMERAS turn it on. */
int usbcam_sim_set_frame_pacing(int camera, int enabled);

/* 1 when an open handle holds the camera's interface. */
int usbcam_sim_is_claimed(int camera);
/* Handles opened with usb_open and not yet closed, over all cameras. */
int usbcam_sim_open_handle_count(void);

/* What the camera received and stored. Returns the byte count and copies up
 * to capacity bytes; type 16 gives the raw payload, 0xA0 the restored image. */
size_t usbcam_sim_get_upload(int camera, uint32_t type, uint8_t* buffer, size_t capacity);
/* How often register 20 executed the given command (1, 16, 0xA0). */
int usbcam_sim_commit_count(int camera, uint32_t command);

/* Record of the calls made to the USB interface, oldest first. */
typedef enum usbcam_event_kind {
    USBCAM_EV_OPEN = 1,
    USBCAM_EV_CLOSE,
    USBCAM_EV_SET_CONFIGURATION,
    USBCAM_EV_CLAIM,
    USBCAM_EV_SET_ALTINTERFACE,
    USBCAM_EV_RESETEP,
    USBCAM_EV_CLEAR_HALT,
    USBCAM_EV_BULK_WRITE,
    USBCAM_EV_BULK_READ
} usbcam_event_kind;

typedef struct usbcam_event {
    int camera;
    usbcam_event_kind kind;
    int endpoint;  /* transfers, resetep, clear_halt; value for set_configuration, claim, altinterface */
    int requested; /* bytes asked for */
    int result;    /* the call's return value */
    int timeout;   /* ms, transfers */
    int dataLen;   /* bytes kept in data: the first 64 moved */
    unsigned char data[64];
} usbcam_event;

int usbcam_sim_event_count(void);
int usbcam_sim_get_event(int index, usbcam_event* event);
void usbcam_sim_clear_events(void);

#ifdef __cplusplus
}
#endif

#endif /* USBCAM_SIM_H */
