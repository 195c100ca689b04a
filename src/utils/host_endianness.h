#pragma once
// Check that the host stores floats and doubles in the IEEE-754 little-endian layouts that
// binary files use. A record is cleared by its holder (one per save or load operation) and
// probes each layout at most once; a failing check raises qel::utils::rassert::Error.
// Not shared between threads: each operation owns its record.
namespace qel::utils {

struct HostEndianness {
    bool _host_float_checked = false;
    bool _host_float_detected = false;
    bool _host_double_checked = false;
    bool _host_double_detected = false;

    void detectFloat();
    void detectDouble();
};

}  // namespace qel::utils
