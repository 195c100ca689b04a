#pragma once
// The mean of the face descriptor's 128 values on the ORL people s1-s20 (../shared/data/orl-faces,
// 200 photos, each fitted by the "mesh" block in the face box x 9-82, y 11-100, its aligned crop
// run through the template extractor's "1000" backbone). The descriptor's values share a large
// common part: the "1000" heads take it away, so that different people's normalised templates
// lie far apart on the blocks' distance scale. Written by `vultex_template_tables mean`
// (tools/template_tables/); the people s21-s40 are kept out of it to check it.
namespace qel::tools::model_set {

extern const double kDescriptorMean[128];

}  // namespace qel::tools::model_set
