// The speech models as the command line names them; the catalogue, the file
// names and the listing live with the setup wizard's model work.
#pragma once

#include "config/setup/model.hpp"

namespace parlox::cli {

using config::setup::kDefaultModelBase;
using config::setup::list_model_files;
using config::setup::model_base_url;
using config::setup::model_file_name;
using config::setup::model_file_path;
using config::setup::ModelFileEntry;

}  // namespace parlox::cli
