#pragma once
// A run of window operators, each reading only the one before's output, done a band of output
// rows at a time: the values between them live in small buffers of the rows still to be read
// (the band's rows and the windows' overlap), so they stay in the processor's cache instead of
// going through memory once whole. Each output value is computed by its operator as before:
// the same bits. On several threads each takes shares of the output rows with buffers of its
// own; where no later member's windows overlap (so no row is computed twice), the shares are
// smaller, several a thread, and threads that get ahead take over those of the others. Columns
// of the chain's input that repeat one pixel (its uniform_columns) give runs of columns whose
// windows read only those: each member computes the first of a run and copies it along the run
// (the same bits), and the chain's output keeps the runs of its last member.
#include "cnn/tflite/interpreter/kernels/kernel.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace qel::tflite::kernels {

// One operator of the run, with its node's tensors (input 0 is the value before it).
struct BandMember {
    std::unique_ptr<Kernel> kernel;
    std::vector<int> inputs;
    std::vector<int> outputs;
};

// The bytes of buffered rows a run aims to keep within (half the core's second-level cache).
std::size_t bandBudgetBytes();

// The bytes of buffered rows one band of `band_rows` final rows needs of a run with these
// windows (in order).
std::size_t bandWorkingBytes(const std::vector<RowWindow>& windows, int band_rows);

// The columns of a float value of images with channels last ([n][row][col][channel]) that
// repeat the first and the last pixel of every row: its letterbox padding, on the left and on
// the right (found from the ends of the rows inwards).
void findUniformColumns(Tensor& value);

// The chain's node reads the first member's input 0 first, then the members' other inputs; it
// writes the last member's output. Members are prepared by the chain's prepare.
std::unique_ptr<Kernel> makeRowBandChain(std::vector<BandMember> members);

}  // namespace qel::tflite::kernels
