// Writes the committed seed corpora (fuzz/corpus/<target>/): valid inputs made
// by the camera simulators and the test builders, small enough to commit.
//   vyo_fuzz_seeds <fuzz/corpus directory>
// The USB reply scripts are not made here: their seeds are inputs the fuzzer
// itself found, merged down to a small set.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "usbframes/calibration.h"
#include "usbframes/default_directions.h"
#include "common/frame.h"
#include "net/frame_decoder.h"
#include "sim/netcam/frame_streamer.h"
#include "sim/netcam/netcam_sim.h"
#include "common/serialization.h"
#include "testkit/raw_transfer_builder.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Set once by main before a seed function runs; put joins every output path onto it.
fs::path root;

// Creates the target's directory with any missing parents. Opening the file truncates it, so a
// second run replaces seeds of the same name and leaves other files in the directory alone.
void put(const std::string& target, const std::string& name, const Bytes& bytes) {
    fs::create_directories(root / target);
    std::ofstream out(root / target / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies by iterator rather than as a C string, so the zero byte that opens some texts reaches the
// file.
void putText(const std::string& target, const std::string& name, const std::string& text) {
    put(target, name, Bytes(text.begin(), text.end()));
}

// Small images keep the frame seeds small; the decoder takes any resolution.
constexpr vyo::sim::net::SceneGeometry smallScene{16, 12, 8, 6};

Bytes sceneFrame(uint16_t imageMode, bool extension, uint16_t counter) {
    vyo::sim::net::FrameHeaderValues h;
    h.imageMode = imageMode;
    h.extension = extension;
    return vyo::sim::net::encodeSceneFrame(smallScene, h, counter);
}

// Writes one record in the layout the reassembly target reads: control byte, length high byte
// first, datagram. A 300-byte datagram gets the length bytes 0x01 0x2C. The length has 16 bits, so
// a datagram must stay below 65536 bytes. Control 0 makes the target pass the datagram on
// unaltered.
void appendRecord(Bytes& out, uint8_t control, const Bytes& datagram) {
    out.push_back(control);
    out.push_back(static_cast<uint8_t>(datagram.size() >> 8));
    out.push_back(static_cast<uint8_t>(datagram.size()));
    out.insert(out.end(), datagram.begin(), datagram.end());
}

void netSeeds() {
    const uint16_t modes[] = {0, 2, 3, 5, 6, 7, 9, 10, 13};
    for (uint16_t m : modes) {
        const Bytes frame = sceneFrame(m, true, 40 + m);
        put("fuzz_frame_decoding", "scene-image-mode-" + std::to_string(m), frame);
        VYO_Frame* decoded = nullptr;
        // The serialization seeds are derived from the decoded frame, so a mode the decoder
        // refuses yields only its frame seed. The owner releases the frame at the end of this
        // block, after the host-time variant has used it too.
        if (vyo::net::decodeFrame(frame, &decoded) == VYO_StatusOk) {
            vyo::FramePtr owned(decoded);
            uint32_t length = 0;
            vyo::getSerializedLength(decoded, &length);
            Bytes s(length);
            vyo::serializeFrame(decoded, s.data(), &length);
            put("fuzz_frame_deserialization", "scene-image-mode-" + std::to_string(m), s);
            if (m == 0) { // the same frame with its host arrival time block after the channels
                decoded->hostTimeStamp = 1767225600123456u;
                // The added block changes the serialized size, so the length is measured again;
                // serializeFrame takes it as the capacity of the buffer.
                vyo::getSerializedLength(decoded, &length);
                Bytes withHost(length);
                vyo::serializeFrame(decoded, withHost.data(), &length);
                put("fuzz_frame_deserialization", "scene-image-mode-0-host-time", withHost);
            }
        }
    }
    put("fuzz_frame_decoding", "scene-image-mode-3-no-extension", sceneFrame(3, false, 7));

    // Whole frames as the camera cuts them, in order, interleaved and repeated.
    const Bytes f1 = sceneFrame(3, true, 100), f2 = sceneFrame(0, true, 101);
    // The second argument repeats the counter each frame was encoded with, 100 and 101, so
    // datagrams and frame header agree and the two interleaved frames stay distinguishable.
    const auto d1 = vyo::sim::net::splitIntoDatagrams(f1, 100, 300, true);
    const auto d2 = vyo::sim::net::splitIntoDatagrams(f2, 101, 300, false);
    Bytes inOrder, interleaved, reversed;
    for (const auto& d : d1) appendRecord(inOrder, 0, d);
    // Runs to the longer of the two lists; once the shorter is used up, the rest of the other
    // follows without gaps.
    for (std::size_t i = 0; i < std::max(d1.size(), d2.size()); ++i) {
        if (i < d1.size()) appendRecord(interleaved, 0, d1[i]);
        if (i < d2.size()) appendRecord(interleaved, 0, d2[i]);
    }
    // The test comes before the decrement, so the body sees size - 1 down to 0 and the unsigned
    // index is never used after wrapping.
    for (std::size_t i = d2.size(); i-- > 0;) appendRecord(reversed, 0, d2[i]);
    // The datagram that completed the reversed order is sent once more, so the repeat arrives
    // directly after the last missing piece.
    appendRecord(reversed, 0, d2[0]);
    put("fuzz_udp_reassembly", "one-frame-in-order", inOrder);
    put("fuzz_udp_reassembly", "two-frames-interleaved", interleaved);
    put("fuzz_udp_reassembly", "frame-reversed-without-crc-then-repeat", reversed);

    // Responses as the simulated camera codes them: [channel][expected command][bytes].
    auto response = [](const std::string& name, uint8_t channel, uint8_t command, uint8_t status, uint32_t address,
                       std::size_t registers) {
        // A register is two bytes, so 718 registers make a payload of 1436 bytes and 0 registers
        // an empty one.
        Bytes payload(2 * registers);
        // The step 13 is odd, so the byte values 1, 14, 27 and so on repeat only after 256 bytes,
        // and swapped or shifted registers show.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);
        Bytes message = vyo::sim::net::wire::encodeResponse(command, 0, status, address, payload);
        // These two bytes are for the fuzz target and are not part of the encoded message. The
        // expected command is the one just encoded, so each seed is an answer to the command it is
        // checked against.
        message.insert(message.begin(), {channel, command});
        put("fuzz_control_response", name, message);
    };
    response("udp-read-4-registers", 0, 3, 0, 0x00050000, 4);
    response("udp-read-718-registers", 0, 3, 0, 0, 718);
    response("tcp-read-2-registers", 1, 3, 0, 0x00080000, 2);
    response("udp-write-answer", 0, 4, 0, 0x00050000, 0);
    response("tcp-reset-answer", 1, 7, 0, 0, 0);
    response("udp-keep-alive-answer", 0, 254, 0, 0, 0);
    response("tcp-status-16", 1, 4, 16, 0x00050000, 0);
}

void calibrationSeeds() {
    // Zero-filled, so fields not written below stay 0. The last pixel's z ends at byte 50 + 6 *
    // pixelCount, which the minimum size has to cover.
    Bytes file(vyo::calibFileMinBytes, 0);
    auto le16 = [&](std::size_t at, uint16_t v) {
        file[at] = static_cast<uint8_t>(v);
        file[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    le16(0, 0xF011);
    le16(2, 0xB1AD);
    le16(4, 1);
    le16(10, 160);
    le16(12, 120);
    le16(16, 10000);
    for (std::size_t i = 0; i < vyo::pixelCount; ++i) {
        // Each pixel takes six bytes, x, y and z as signed 16-bit values scaled by the divisor
        // stored at offset 16. A component of -0.25 becomes -2500, stored as 0x3C 0xF6. Changing
        // the divisor means changing the factor in all three lines.
        le16(50 + 6 * i, static_cast<uint16_t>(static_cast<int16_t>(std::lround(vyo::defaultDirectionX[i] * 10000))));
        le16(52 + 6 * i, static_cast<uint16_t>(static_cast<int16_t>(std::lround(vyo::defaultDirectionY[i] * 10000))));
        le16(54 + 6 * i, static_cast<uint16_t>(static_cast<int16_t>(std::lround(vyo::defaultDirectionZ[i] * 10000))));
    }
    put("fuzz_calibration_file", "default-directions-divisor-10000", file);
    // The short form the target grows: a header and one pixel, repeated.
    Bytes compact = {0x01, 0x00};
    // 56 bytes are the 50 before the first direction plus the six of pixel 0.
    compact.insert(compact.end(), file.begin(), file.begin() + 56);
    put("fuzz_calibration_file", "compact-header-and-one-pixel", compact);

    std::string z(1, '\0'); // form 0: the text as the file
    z += "# zFactors, one per pixel\n";
    for (std::size_t i = 0; i < vyo::pixelCount; ++i) {
        // to_string gives six decimals, and the first four characters keep two of them: i = 3
        // gives 1.030000 and then 1.03. The factors run from 1.00 to 1.06.
        z += std::to_string(1.0 + (i % 7) * 0.01).substr(0, 4);
        // Pixels 0, 1000, 2000 and so on get text after the number and a comment line, so the
        // parser has to skip both without losing count of the factors.
        z += (i % 1000 == 0) ? " trailing text\n# comment\n" : "\n";
    }
    putText("fuzz_zfactors_file", "19200-factors-with-comments", z);
    // The form byte is a literal of its own because a hex escape takes in every hex digit that
    // follows; written together, the 1 of 1.25 would become part of it.
    putText("fuzz_zfactors_file", "repeated-block", std::string("\x01") + "1.25 text\n# c\n");
    putText("fuzz_zfactors_file", "repeated-exponents", std::string("\x02") + "  -2.5e-1\n+3.\n");

    put("fuzz_wiggling_file", "five-bytes", {1, 2, 3, 4, 5});
    Bytes table(300);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 7);
    put("fuzz_wiggling_file", "three-hundred-bytes", table);
}

// [mode + 1][filter][window][blocks][register 56] then per block its header
// and a short image pattern.
void rawSeed(const std::string& name, int mode, uint8_t filter, uint8_t window, std::initializer_list<uint32_t> codes) {
    vyo::test::RawTransfer t;
    for (uint32_t c : codes) {
        const std::size_t b = t.addBlock(c);
        t.setWord(b, 16, 400);
        t.fill(b, [&](int r, int col) { return vyo::test::patternCode(b, r, col); });
    }
    // The target subtracts 1 from the first byte, so mode 7 is stored as 8. The block count fills
    // the low three bits of the shape byte, which allows at most 7 codes; its higher bits stay
    // clear, so the target keeps the transfer at whole blocks. The last two bytes are the register
    // word, high byte first.
    Bytes seed = {static_cast<uint8_t>(mode + 1), filter, window, static_cast<uint8_t>(codes.size()), 0x10, 0xC4};
    for (std::size_t b = 0; b < t.blocks(); ++b) {
        const uint8_t* block = t.bytes().data() + b * vyo::test::blockBytes;
        // The target divides the rest evenly by the block count, so every block must contribute
        // the same 608 bytes: the 512-byte header and 96 image bytes that it repeats over the
        // image. Three blocks give a seed of 6 + 1824 bytes.
        seed.insert(seed.end(), block, block + 512 + 96);
    }
    put("fuzz_usb_raw_transfer", name, seed);
}

void usbSeeds() {
    // The block codes come in different orders from mode to mode, so the assembly cannot rely on a
    // block's position to know its kind.
    rawSeed("mode-1-distance-amplitude-flags", 1, 0, 3, {1, 2, 4});
    rawSeed("mode-2-filter-window-5", 2, 1, 5, {4, 1, 2});
    rawSeed("mode-3-coordinates-filter-7", 3, 1, 7, {1, 2, 4});
    rawSeed("mode-4", 4, 0, 3, {1, 2, 4, 5});
    rawSeed("mode-6", 6, 0, 3, {2, 4, 1});
    rawSeed("mode-7-four-phases", 7, 0, 3, {5, 5, 5, 5});
    rawSeed("mode-8-image", 8, 0, 3, {3});
    rawSeed("mode-0-four-kinds", 0, 0, 3, {1, 2, 4, 5});
    rawSeed("mode-0-two-phases", 0, 0, 3, {5, 5});
}

} // namespace

// fuzz_dds_conversion (its input layout is described in dds_conversion_fuzz.cpp).
void le32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Copies the float as it lies in memory, so unlike le32 the byte order is that of the machine
// making the seeds.
void appendValue(Bytes& out, float v) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), b, b + 4);
}

void ddsSeeds() {
    const std::string target = "fuzz_dds_conversion";
    // The code 9 stands for a plane left out: the header still names it, but no bytes follow for
    // it.
    constexpr uint8_t absent = 9, sint16 = 1, uint16 = 0, float32 = 3, mm = 1, metre = 0;
    // 4 x 3 of a wall 1.5 m away, one pixel without a measurement.
    auto frame = [&](uint8_t xyz, uint8_t distance, uint8_t amplitude, uint8_t xyzUnit, uint8_t distanceUnit) {
        Bytes b = {0, 4, 3, xyz, distance, amplitude, xyzUnit, distanceUnit};
        // The coordinates are written plane by plane, all x, then all y, then all z, not point by
        // point.
        for (int k = 0; k < 3 && xyz != absent; ++k) {
            for (int i = 0; i < 12; ++i) {
                // Pixel 5 is 0 in all three planes. Pixel 6, in column 2 of row 1, gets x = 0.05,
                // y = 0 and z = 1.5.
                const double metres = i == 5 ? 0 : k == 0 ? 0.1 * (i % 4) - 0.15 : k == 1 ? 0.1 * (i / 4) - 0.1 : 1.5;
                if (xyz == float32) {
                    appendValue(b, static_cast<float>(metres));
                } else {
                    // Integer coordinates are in millimetres, so x = -0.15 becomes -150, stored as
                    // 0x6A 0xFF. A caller passing sint16 therefore has to pass mm as the unit.
                    const auto v = static_cast<int16_t>(std::lround(metres * 1000));
                    b.push_back(static_cast<uint8_t>(v));
                    b.push_back(static_cast<uint8_t>(v >> 8));
                }
            }
        }
        // Distances are written as 16-bit integers whatever the code says, so only uint16 or
        // absent fits here.
        for (int i = 0; i < 12 && distance != absent; ++i) {
            b.push_back(static_cast<uint8_t>(1500 + i));
            b.push_back(static_cast<uint8_t>((1500 + i) >> 8));
        }
        for (int i = 0; i < 12 && amplitude != absent; ++i) {
            if (amplitude == float32) {
                appendValue(b, 800.0f + static_cast<float>(i));
            } else {
                // Low byte i and high byte 3 make the amplitude 768 + i.
                b.push_back(static_cast<uint8_t>(i));
                b.push_back(3);
            }
        }
        return b;
    };
    put(target, "frame-net-mode-3", frame(sint16, absent, uint16, mm, mm));
    put(target, "frame-usb-float-metres", frame(float32, absent, float32, metre, metre));
    put(target, "frame-net-mode-1", frame(absent, uint16, uint16, mm, mm));
    auto image = [&](uint8_t encoding, uint32_t bytesPerPixel) {
        Bytes b = {1, 2};
        le32(b, 3);
        le32(b, 2);
        b.push_back(0);
        b.push_back(encoding);
        // The bytes of one row of three pixels; two such rows make the 6 * bytesPerPixel data
        // bytes below. With 4 bytes per pixel that is 12 and 24.
        le32(b, 3 * bytesPerPixel);
        le32(b, 0);
        b.push_back(0);
        for (uint32_t i = 0; i < 6 * bytesPerPixel; ++i) b.push_back(static_cast<uint8_t>(i * 7));
        return b;
    };
    put(target, "sample-image-32fc1", image(0, 4));
    put(target, "sample-image-16uc1", image(1, 2));
    Bytes cloud = {1, 3};
    le32(cloud, 2);
    le32(cloud, 2);
    cloud.push_back(0);
    cloud.push_back(3);
    // A point is four floats, 16 bytes, and a row of two points is 32. The field offsets 0, 4, 8
    // and 12 below and the 16 values at the end have to agree with these sizes.
    le32(cloud, 16);
    le32(cloud, 32);
    cloud.push_back(4);
    for (uint8_t f = 0; f < 4; ++f) {
        cloud.push_back(f);
        le32(cloud, 4u * f);
        cloud.push_back(7);
        le32(cloud, 1);
    }
    for (int i = 0; i < 16; ++i) appendValue(cloud, 0.25f * static_cast<float>(i));
    put(target, "sample-cloud-xyz-intensity", cloud);
}

int main(int argc, char** argv) {
    // A wrong argument count ends the run before anything is written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <fuzz/corpus directory>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    netSeeds();
    calibrationSeeds();
    usbSeeds();
    ddsSeeds();
    return 0;
}
