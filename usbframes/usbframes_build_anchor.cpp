// Keeps the object library non-empty until the first conversion sources land.
namespace vyo::usbframes_anchor {}
