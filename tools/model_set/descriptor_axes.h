#pragma once
// The face descriptor's values on the ORL people s1-s20 (../shared/data/orl-faces, 200 photos,
// each fitted by the "mesh" block in the face box x 9-82, y 11-100, its aligned crop run through
// the template extractor's "1000" backbone): their mean and their first 64 principal axes, in
// order of falling variance. Written by `vultex_template_tables axes` (tools/template_tables/).
namespace qel::tools::model_set {

extern const double kDescriptorMean[128];
extern const double kDescriptorAxes[64][128];

}  // namespace qel::tools::model_set
