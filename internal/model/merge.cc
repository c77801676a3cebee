// The effective configuration of a model's devices.
#include <unordered_set>

#include "internal/model/model.h"

namespace model {

Model mergeConfig(Model m) {
  for (Device& d : m.Devices) {
    if (d.Config.Tags.empty()) {
      d.Config.Tags = m.Config.Tags;
    } else {
      std::unordered_set<std::string> collected;
      for (const Tag& t : d.Config.Tags) collected.insert(t.Tag.ID);
      for (const Tag& t : m.Config.Tags) {
        // insert succeeds only for a new id, so a device's tag wins over the model's: device [a]
        // with model [a, b, b] gives [a, b].
        if (collected.insert(t.Tag.ID).second) d.Config.Tags.push_back(t);
      }
    }
    d.ProjectId = m.ProjectId;
    d.ModelId = m.Id;
  }
  return m;
}

}  // namespace model
