#!/usr/bin/env bash
# The main job, from a fresh machine: installs what is missing, builds the
# plug-in and the stand-in host (the configure step fetches ncnn and the
# Real-ESRGAN models into ~/.cache/sr_lumaforge), draws the sample picture and
# enlarges it four times with the automatic anime model.
#
# Arguments go to the host unchanged. Without an input picture among them the
# sample is enlarged, so these all work:
#   scripts/run.sh
#   scripts/run.sh --model realesrgan-x4plus-anime
#   scripts/run.sh photo.png --model realesr-animevideov3-x2   (writes photo_<w>x<h>.png beside it)
#   scripts/run.sh --list --lang en
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SR_BUILD_ROOT:-$root/build}/native

# The Windows cross tools are for CI; the main job needs none of them.
SR_WITH_WINDOWS=${SR_WITH_WINDOWS:-0} "$root/scripts/setup.sh"
cmake -G Ninja -S "$root" -B "$build"
cmake --build "$build" --target lumaforge_host

# SR_MODELS_DIR and SR_HOST, written by the configure step.
. "$build/sr_paths.sh"

# The per-user folder where the plug-in looks for models first, as the
# Pixelmere host installs them: LOCALAPPDATA/Pixelmere/plugins/sr/sr_lumaforge/models.
export LOCALAPPDATA="$build/localappdata"
models="$LOCALAPPDATA/Pixelmere/plugins/sr/sr_lumaforge/models"
mkdir -p "$models"
for file in "$SR_MODELS_DIR"/*.param "$SR_MODELS_DIR"/*.bin; do
    ln -sfn "$file" "$models/$(basename "$file")"
done

# Is there an input picture (an argument that is neither an option nor an option's value)?
has_input=0
listing=0
expect_value=0
for arg in "$@"; do
    if [ $expect_value = 1 ]; then
        expect_value=0
        continue
    fi
    case "$arg" in
    --model | --scale | --size | --tile | --lang | --plugin) expect_value=1 ;;
    --list | --help | -h) listing=1 ;;
    -*) ;;
    *) has_input=1 ;;
    esac
done

if [ $has_input = 0 ] && [ $listing = 0 ]; then
    sample="$build/sample.png"
    output="$build/sample_enlarged.png"
    python3 "$root/samples/make_sample.py" "$sample"
    "$SR_HOST" "$sample" "$output" "$@"
    echo "The enlarged sample is at $output (from $sample)."
else
    "$SR_HOST" "$@"
fi
