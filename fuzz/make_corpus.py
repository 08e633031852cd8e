#!/usr/bin/env python3
"""Writes the hand-made seeds of corpus/<target>/ (committed; rerun after changing a layout).

The layouts are those at the top of frame_path_fuzz.cpp and format_rules_fuzz.cpp."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SECTION = 12000012
CAPACITY = 12000000

# Flags of frame_path_fuzz.
SIG1, SIG2, FAIL2, PORTABLE, CHANGE, PATTERN, BUSY, OWED = 1, 2, 4, 8, 16, 32, 64, 128


def section_head(length, width, height, stamp, pixels=b""):
    return struct.pack("<IIiiq", CAPACITY, length, width, height, stamp) + pixels


def frame(width, height, stamp=1000):
    return 16 + width * height * 3, width, height, stamp


def out_fmt(width, height):
    stride = (24 * width + 31) // 32 * 4
    return width, height, 24, (stride * abs(height)) & 0xFFFFFFFF


def path_seed(section_size, flags, head, out, buffer=None, second=0, interval=666666, last=-1,
              elapsed=0, number=0):
    w, h, bits, image = out
    if buffer is None:
        buffer = image if image <= 0x7FFFFFFF else 0
    return struct.pack("<IBIiiHIiqqqq", section_size, flags, second, w, h, bits, image, buffer,
                       interval, last, elapsed, number) + head


def fit(length):
    return 8 + length


def path_seeds():
    full = 1980, 1080
    s = {}
    s["initial_1x1"] = path_seed(27, 0, section_head(19, 1, 1, 0, b"\0\0\0"), out_fmt(*full))
    l, w, h, t = frame(640, 480)
    s["640x480_in_default"] = path_seed(fit(l), SIG1 | PATTERN, section_head(l, w, h, t),
                                        out_fmt(*full))
    s["640x480_in_640x480_portable"] = path_seed(fit(l), SIG1 | PATTERN | PORTABLE,
                                                 section_head(l, w, h, t), out_fmt(640, 480))
    l, w, h, t = frame(1280, 720)
    s["1280x720_in_default"] = path_seed(fit(l), SIG1 | PATTERN, section_head(l, w, h, t),
                                         out_fmt(*full))
    l, w, h, t = frame(1920, 1080)
    s["1920x1080_halved"] = path_seed(fit(l), SIG1 | PATTERN, section_head(l, w, h, t),
                                      out_fmt(960, 540))
    l, w, h, t = frame(333, 250)
    s["busy_lock_after_a_signal"] = path_seed(fit(l), SIG1 | SIG2 | CHANGE | BUSY | PATTERN,
                                              section_head(l, w, h, t), out_fmt(*full),
                                              second=19)
    s["owed_reset_of_a_writers_frame"] = path_seed(fit(l), OWED | PATTERN,
                                                   section_head(l, w, h, t), out_fmt(640, 480))
    s["333x250_in_odd_641x480"] = path_seed(fit(l), SIG1 | PATTERN, section_head(l, w, h, t),
                                            out_fmt(641, 480))
    s["length_7fffffff_tiny_section"] = path_seed(64, SIG1, section_head(0x7FFFFFFF, 640, 480, 5),
                                                  out_fmt(640, 480))
    s["length_ffffffff"] = path_seed(4096, SIG1, section_head(0xFFFFFFFF, 1, 1, 5),
                                     out_fmt(640, 480))
    s["length_15_below_header"] = path_seed(64, SIG1, section_head(15, 1, 1, 5), out_fmt(640, 480))
    s["length_above_payload_area"] = path_seed(SECTION, SIG1 | PATTERN,
                                               section_head(SECTION - 7, 2000, 2000, 5),
                                               out_fmt(640, 480))
    s["length_past_smaller_section"] = path_seed(1000, SIG1 | PATTERN,
                                                 section_head(2000, 20, 20, 5), out_fmt(640, 480))
    s["section_7_bytes"] = path_seed(7, SIG1, b"\1\2\3\4\5\6\7", out_fmt(640, 480))
    s["section_0_bytes"] = path_seed(0, SIG1 | SIG2, b"", out_fmt(640, 480))
    s["header_announces_more_pixels"] = path_seed(200, SIG1 | PATTERN,
                                                  section_head(100, 640, 480, 5), out_fmt(640, 480))
    s["pixels_overflow_32_bits"] = path_seed(200, SIG1 | PATTERN,
                                             section_head(100, 0x7FFFFFFF, 0x7FFFFFFF, 5),
                                             out_fmt(640, 480))
    l, w, h, t = frame(10000, 1)
    s["10000x1_into_1x1"] = path_seed(fit(l), SIG1 | PATTERN, section_head(l, w, h, t),
                                      out_fmt(1, 1))
    l, w, h, t = frame(10001, 1)
    s["10001x1_into_1x1"] = path_seed(fit(l), SIG1 | PATTERN, section_head(l, w, h, t),
                                      out_fmt(1, 1))
    s["negative_frame_height"] = path_seed(64, SIG1, section_head(19, 1, -5, 5, b"abc"),
                                           out_fmt(640, 480))
    s["zero_frame_width"] = path_seed(64, SIG1, section_head(19, 0, 5, 5, b"abc"),
                                      out_fmt(640, 480))
    s["negative_output_height"] = path_seed(27, 0, section_head(19, 1, 1, 0, b"xyz"),
                                            out_fmt(640, -480))
    s["zero_output_height"] = path_seed(27, 0, section_head(19, 1, 1, 0, b"xyz"), out_fmt(640, 0))
    s["zero_buffer_size"] = path_seed(27, 0, section_head(19, 1, 1, 0, b"xyz"), out_fmt(640, 480),
                                      buffer=0)
    s["zero_buffer_zero_image"] = path_seed(27, 0, section_head(19, 1, 1, 0, b"xyz"),
                                            (0, 480, 24, 0), buffer=0)
    s["buffer_one_short"] = path_seed(27, 0, section_head(19, 1, 1, 0, b"xyz"), out_fmt(640, 480),
                                      buffer=921599)
    s["width_7fffffff"] = path_seed(27, 0, section_head(19, 1, 1, 0, b"xyz"),
                                    (0x7FFFFFFF, 1, 24, 0x7FFFFFFF), buffer=4096)
    s["image_size_lies_small"] = path_seed(27, 0, section_head(19, 1, 1, 0, b"xyz"),
                                           (640, 480, 24, 1000), buffer=1000)
    s["bits_32"] = path_seed(27, 0, section_head(19, 1, 1, 0, b"xyz"), (640, 480, 32, 1228800))
    s["clock_extremes"] = path_seed(27, 0, section_head(19, 1, 1, -(2**63), b"xyz"),
                                    out_fmt(64, 48), interval=-(2**63), last=2**63 - 1,
                                    elapsed=2**63 - 1, number=2**63 - 1)
    s["clock_negative_interval"] = path_seed(27, 0, section_head(19, 1, 1, 10, b"xyz"),
                                             out_fmt(64, 48), interval=-666666, last=5)
    l, w, h, t = frame(64, 48)
    s["length_grows_between_reads"] = path_seed(fit(l), SIG1 | SIG2 | CHANGE | PATTERN,
                                                section_head(l, w, h, t), out_fmt(640, 480),
                                                second=0xFFFFFFF0)
    s["failed_allocation_on_change"] = path_seed(SECTION, SIG1 | SIG2 | CHANGE | FAIL2 | PATTERN,
                                                 section_head(l, w, h, t), out_fmt(640, 480),
                                                 second=921616)
    s["same_length_in_place"] = path_seed(fit(l), SIG1 | SIG2 | PATTERN, section_head(l, w, h, t),
                                          out_fmt(640, 480))
    # Small enough for the comparisons with the references, RGB24 and YUV. The image size's low
    # bits give the YUV planes' row padding (bits 0-1) and pick the SSSE3 mapper (bit 2).
    def padded(out, extra):
        w, h, bits, image = out
        return w, h, bits, image + extra
    l, w, h, t = frame(65, 33)
    s["yuv_scale_1_in_place_65x33_ssse3"] = path_seed(fit(l), SIG1 | PATTERN,
                                                      section_head(l, w, h, t),
                                                      padded(out_fmt(65, 33), 7))
    l, w, h, t = frame(43, 25)
    s["yuv_odd_enlargement_43x25_in_129x75"] = path_seed(fit(l), SIG1 | PATTERN,
                                                         section_head(l, w, h, t),
                                                         padded(out_fmt(129, 75), 1))
    l, w, h, t = frame(130, 70)
    s["yuv_reduction_130x70_in_63x35_portable"] = path_seed(fit(l), SIG1 | PATTERN | PORTABLE,
                                                            section_head(l, w, h, t),
                                                            padded(out_fmt(63, 35), 2))
    return s


# Flags of format_rules_fuzz.
VIDEOINFO, VIDEO, RGB24, NOBLOCK = 1, 2, 4, 8
RIGHT = VIDEOINFO | VIDEO | RGB24


def vih(width, height, interval=666666, bits=24, compression=0, size_image=None, length=1128):
    if size_image is None:
        size_image = out_fmt(width, height)[3]
    b = bytearray(b"\xab" * max(length, 72))
    struct.pack_into("<q", b, 40, interval)
    struct.pack_into("<IiiHHI", b, 48, 40, width, height, 1, bits, compression)
    struct.pack_into("<I", b, 68, size_image)
    return bytes(b[:length])


def rules_seed(flags, block, request=(0, 0, 1, 0), granted=(3, None)):
    gbuf, gbytes = granted
    if gbytes is None:
        w, h = struct.unpack_from("<ii", block, 52) if len(block) >= 60 else (0, 0)
        gbytes = min(out_fmt(w, h)[3], 0x7FFFFFFF)
    return struct.pack("<Biiiiii", flags, *request, gbuf, gbytes) + block


def rules_seeds():
    s = {}
    s["default_1980x1080"] = rules_seed(RIGHT, vih(1980, 1080))
    s["caps_block_88"] = rules_seed(RIGHT, vih(640, 480, length=88))
    s["block_87"] = rules_seed(RIGHT, vih(640, 480, length=87))
    s["no_block"] = rules_seed(RIGHT | NOBLOCK, vih(640, 480))
    s["empty_block"] = rules_seed(RIGHT, b"")
    s["other_types"] = rules_seed(VIDEOINFO, vih(640, 480))
    s["yuy2"] = rules_seed(RIGHT, vih(640, 480, compression=0x32595559))
    s["bits_32"] = rules_seed(RIGHT, vih(640, 480, bits=32))
    s["top_down_640x-480"] = rules_seed(RIGHT, vih(640, -480))
    s["odd_641x480"] = rules_seed(RIGHT, vih(641, 480))
    s["320x240_at_333333"] = rules_seed(RIGHT, vih(320, 240, interval=333333))
    s["width_0"] = rules_seed(RIGHT, vih(0, 480), granted=(3, 0))
    s["1x1"] = rules_seed(RIGHT, vih(1, 1))
    s["image_2_to_32"] = rules_seed(RIGHT, vih(65536, 21846))
    s["image_below_2_to_32"] = rules_seed(RIGHT, vih(65536, 21845), granted=(3, 0x7FFFFFFF))
    s["image_above_int32_max"] = rules_seed(RIGHT, vih(40000, 20000), granted=(3, 0x7FFFFFFF))
    s["width_3fffffff"] = rules_seed(RIGHT, vih(0x3FFFFFFF, 4))
    s["height_int32_min"] = rules_seed(RIGHT, vih(1, -(2**31)))
    s["width_7fffffff"] = rules_seed(RIGHT, vih(0x7FFFFFFF, 1), granted=(3, 0x7FFFFFFF))
    s["negative_interval"] = rules_seed(RIGHT, vih(640, 480, interval=-1))
    s["request_larger_kept"] = rules_seed(RIGHT, vih(640, 480), request=(8, 8000000, 16, 8),
                                          granted=(8, 8000000))
    s["request_negative"] = rules_seed(RIGHT, vih(640, 480), request=(-1, -5, 0, 0),
                                       granted=(3, -5))
    s["granted_less"] = rules_seed(RIGHT, vih(1980, 1080), granted=(3, 6000000))
    s["granted_zero_buffers"] = rules_seed(RIGHT, vih(160, 120), granted=(0, 57600))
    return s


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    # Inputs the fuzzer found (committed beside the hand-made seeds) stay.
    for name in os.listdir(folder):
        if name in seeds:
            os.remove(os.path.join(folder, name))
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write("frame_path_fuzz", path_seeds())
write("format_rules_fuzz", rules_seeds())
