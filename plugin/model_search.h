// Where a model's files are found, and which GPU networks run on.
#pragma once

#include <string>
#include <vector>

// The plug-in's per-user folder: LOCALAPPDATA followed by
// "\\Pixelmere\\plugins\\sr\\sr_lumaforge"; empty when the variable is missing,
// empty, or 520 characters long or longer. Models lie in its "models"
// folder, the pipeline-cache files in the folder itself.
std::wstring per_user_folder();

// Finds "<id>.param" and "<id>.bin" side by side in the first of up to five
// folders: the per-user models folder under LOCALAPPDATA, the plug-in's own
// folder's "models", and three folders under the host executable's folder.
// On success writes both full paths and returns true; otherwise leaves both
// outputs untouched. Nothing is cached: files installed while the host runs
// are found by the next call.
bool find_model_files(const char* id, std::wstring& param_path, std::wstring& bin_path);

// The GPU decision: -1 without GPUs, else the first discrete GPU (type 0)
// among `types`, else `default_index`. `types` holds the device types of the
// GPUs from index 0 on; it may stop at the first discrete one.
int choose_gpu(int gpu_count, int default_index, const std::vector<int>& types);

// Makes sure the library's GPU instance exists and returns the GPU networks
// should run on, or -1 for the processor. The caller must not hold
// g_process_mutex.
int select_gpu();
