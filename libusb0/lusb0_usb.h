/*
 * The libusb-0.1 programming interface as the Windows port of libusb-0.1
 * (libusb0.dll) offers it: the same functions as on Linux, plain C calling
 * convention in both architectures, byte-packed records and its own path
 * length. Declared here for the cross build, which has no SDK of that port;
 * a native build may use the SDK's header of the same name instead
 * (VYO_LIBUSB0_INCLUDE_DIR).
 */
#ifndef VYO_LUSB0_USB_H
#define VYO_LUSB0_USB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares what a program shares with libusb0.dll to find and drive USB devices. A caller runs
   usb_init, then usb_find_busses and usb_find_devices, and walks the lists from usb_get_busses; a
   usb_device goes to usb_open, whose handle the transfer calls take until usb_close. The DLL
   builds these records itself, so field order, packing and this path length have to match it: a
   different length would shift the fields behind filename and dirname. */
#define LIBUSB_PATH_MAX 512

#define USB_CLASS_VENDOR_SPEC 0xff

#define USB_DT_DEVICE 0x01
#define USB_DT_CONFIG 0x02
#define USB_DT_STRING 0x03
#define USB_DT_INTERFACE 0x04
#define USB_DT_ENDPOINT 0x05

/* Bytes as sent over USB, not sizeof: the record for a configuration also holds two pointers and a
   length, 9 + 8 + 8 + 4 = 29 bytes on 64-bit. */
#define USB_DT_DEVICE_SIZE 18
#define USB_DT_CONFIG_SIZE 9
#define USB_DT_INTERFACE_SIZE 9
#define USB_DT_ENDPOINT_SIZE 7
#define USB_DT_ENDPOINT_AUDIO_SIZE 9

/* Splits bEndpointAddress: 0x81 is endpoint 1 (0x81 & 0x0f) with the direction bit set, device to
   host; 0x02 is endpoint 2, host to device. */
#define USB_ENDPOINT_ADDRESS_MASK 0x0f
#define USB_ENDPOINT_DIR_MASK 0x80
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 1
#define USB_ENDPOINT_TYPE_BULK 2
#define USB_ENDPOINT_TYPE_INTERRUPT 3

#define USB_MAXCONFIG 8
#define USB_MAXINTERFACES 32
#define USB_MAXALTSETTING 128
#define USB_MAXENDPOINTS 32

#pragma pack(push, 1)

/* Nine descriptor bytes put extra at offset 9 under one-byte packing; default alignment would move
   it to 16 on 64-bit and misread the DLL's records. */
struct usb_endpoint_descriptor {
    unsigned char bLength;
    unsigned char bDescriptorType;
    unsigned char bEndpointAddress;
    unsigned char bmAttributes;
    unsigned short wMaxPacketSize;
    unsigned char bInterval;
    unsigned char bRefresh;
    unsigned char bSynchAddress;
    unsigned char* extra;
    int extralen;
};

struct usb_interface_descriptor {
    unsigned char bLength;
    unsigned char bDescriptorType;
    unsigned char bInterfaceNumber;
    unsigned char bAlternateSetting;
    unsigned char bNumEndpoints;
    unsigned char bInterfaceClass;
    unsigned char bInterfaceSubClass;
    unsigned char bInterfaceProtocol;
    unsigned char iInterface;
    struct usb_endpoint_descriptor* endpoint;
    unsigned char* extra;
    int extralen;
};

struct usb_interface {
    struct usb_interface_descriptor* altsetting;
    int num_altsetting;
};

struct usb_config_descriptor {
    unsigned char bLength;
    unsigned char bDescriptorType;
    unsigned short wTotalLength;
    unsigned char bNumInterfaces;
    unsigned char bConfigurationValue;
    unsigned char iConfiguration;
    unsigned char bmAttributes;
    /* In steps of 2 mA for a USB 2.0 device, so 50 stands for 100 mA. */
    unsigned char MaxPower;
    struct usb_interface* interface;
    unsigned char* extra;
    int extralen;
};

struct usb_device_descriptor {
    unsigned char bLength;
    unsigned char bDescriptorType;
    /* Binary-coded decimal: 0x0200 reads as USB 2.00. */
    unsigned short bcdUSB;
    unsigned char bDeviceClass;
    unsigned char bDeviceSubClass;
    unsigned char bDeviceProtocol;
    unsigned char bMaxPacketSize0;
    unsigned short idVendor;
    unsigned short idProduct;
    unsigned short bcdDevice;
    /* Index to pass to usb_get_string, not text; 0 means the device has no such string. */
    unsigned char iManufacturer;
    unsigned char iProduct;
    unsigned char iSerialNumber;
    unsigned char bNumConfigurations;
};

struct usb_bus;

struct usb_device {
    struct usb_device *next, *prev;
    char filename[LIBUSB_PATH_MAX];
    struct usb_bus* bus;
    struct usb_device_descriptor descriptor;
    struct usb_config_descriptor* config;
    void* dev;
    unsigned char devnum;
    unsigned char num_children;
    struct usb_device** children;
};

struct usb_bus {
    struct usb_bus *next, *prev;
    char dirname[LIBUSB_PATH_MAX];
    struct usb_device* devices;
    unsigned long location;
    struct usb_device* root_dev;
};

#pragma pack(pop)

struct usb_dev_handle;
typedef struct usb_dev_handle usb_dev_handle;

usb_dev_handle* usb_open(struct usb_device* dev);
int usb_close(usb_dev_handle* dev);
int usb_get_string(usb_dev_handle* dev, int index, int langid, char* buf, size_t buflen);
int usb_get_string_simple(usb_dev_handle* dev, int index, char* buf, size_t buflen);
int usb_get_descriptor_by_endpoint(usb_dev_handle* udev, int ep, unsigned char type, unsigned char index, void* buf,
                                   int size);
int usb_get_descriptor(usb_dev_handle* udev, unsigned char type, unsigned char index, void* buf, int size);
/* ep is the endpoint address and timeout is in milliseconds; the result is the number of bytes
   moved, which can be below size, or negative on failure. */
int usb_bulk_write(usb_dev_handle* dev, int ep, const char* bytes, int size, int timeout);
int usb_bulk_read(usb_dev_handle* dev, int ep, char* bytes, int size, int timeout);
int usb_interrupt_write(usb_dev_handle* dev, int ep, const char* bytes, int size, int timeout);
int usb_interrupt_read(usb_dev_handle* dev, int ep, char* bytes, int size, int timeout);
int usb_control_msg(usb_dev_handle* dev, int requesttype, int request, int value, int index, char* bytes, int size,
                    int timeout);
int usb_set_configuration(usb_dev_handle* dev, int configuration);
/* Comes after usb_set_configuration and before bulk or interrupt transfers on the interface's
   endpoints. */
int usb_claim_interface(usb_dev_handle* dev, int interface);
int usb_release_interface(usb_dev_handle* dev, int interface);
int usb_set_altinterface(usb_dev_handle* dev, int alternate);
int usb_resetep(usb_dev_handle* dev, unsigned int ep);
int usb_clear_halt(usb_dev_handle* dev, unsigned int ep);
/* The handle is of no further use afterwards: the device has to be found and opened again. */
int usb_reset(usb_dev_handle* dev);
char* usb_strerror(void);
void usb_init(void);
void usb_set_debug(int level);
/* Returns the number of changes since the previous call, so 0 does not mean that there are no
   busses. */
int usb_find_busses(void);
int usb_find_devices(void);
struct usb_device* usb_device(usb_dev_handle* dev);
struct usb_bus* usb_get_busses(void);
extern struct usb_bus* usb_busses;

#ifdef __cplusplus
}
#endif

#endif
