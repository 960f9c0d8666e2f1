// Model paths of lorquin-speech's recogniser.
#include "model.h"

#include <unistd.h>

namespace speech {

ModelFiles model_files(const EnvLookup& env) {
  std::optional<std::string> dir = env(kModelDirVariable);
  if (!dir || dir->empty()) dir = kDefaultModelDir;
  return ModelFiles{*dir + "/en-us", *dir + "/en-us.lm.bin", *dir + "/cmudict-en-us.dict"};
}

std::optional<std::string> missing_model_file(const ModelFiles& model) {
  // The acoustic model is a directory of several files; its definition file stands for it.
  for (const std::string& path :
       {model.acoustic_dir + "/mdef", model.language_model, model.dictionary}) {
    if (access(path.c_str(), R_OK) != 0) return path;
  }
  return std::nullopt;
}

}  // namespace speech
