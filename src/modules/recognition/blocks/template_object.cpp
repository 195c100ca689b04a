/*
 * Reads the two fields of a template object, turning a missing or wrongly typed one into an error
 * that names the object. Both readers ask holds first, so the later get meets a value whose type
 * is already known.
 */
#include "modules/recognition/blocks/template_object.h"

#include "utils/rassert/error.h"

namespace qel::modules {

using data::context::v2::Context;

namespace {

template <class T>
bool holds(const Context& object, const char* key) {
    // The order matters: contains is asked only of an object, and at only for a key that is
    // present.
    return object.isObject() && object.contains(key) && object.at(key).is<T>();
}

}  // namespace

std::shared_ptr<data::Template> templateOf(const Context& object, const std::string& name, std::uint32_t code) {
    if (!holds<std::shared_ptr<data::Template>>(object, "template"))
        utils::rassert::failWithText("\"" + name +
                                         "\" is no template object: one holds \"template\", a template as the "
                                         "template extractor puts it into an object's \"face_template\" (the old "
                                         "form, \"template\" / \"<method>\" / \"blob\", is not read)",
                                     code);
    // Only the stored type was checked, so the pointer itself may be null; appendObject tests it
    // before use.
    return object.at("template").get<std::shared_ptr<data::Template>>();
}

std::string uuidOf(const Context& object, const std::string& name, std::uint32_t code) {
    if (!holds<std::string>(object, "uuid"))
        utils::rassert::failWithText("\"" + name + "\" holds no \"uuid\" text beside its \"template\"", code);
    return object.at("uuid").get<std::string>();
}

}  // namespace qel::modules
