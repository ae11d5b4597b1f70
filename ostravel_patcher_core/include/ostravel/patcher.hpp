// The Ostravel patcher core: everything that knows about manifests, files and
// downloads, and nothing about windows.
//
// The core is synchronous. Long operations (`fetch_manifest`, `plan_updates`,
// `run_patch`) block the calling thread and report through the event callback on that
// thread; the `PauseFlag` is the only state shared with other threads. Threads are
// started in two places, each joined before its call returns: a check judges its
// entries on a small pool (one thread per core, at most 8), and a patch run (or
// `download_file`) writes its staged files on a writer thread and waits for the disk
// on a sync thread, so that the calling thread only receives and installs. The network
// transfers themselves run on the calling thread.
#pragma once

#include "ostravel/base_dir.hpp"
#include "ostravel/check.hpp"
#include "ostravel/config.hpp"
#include "ostravel/download.hpp"
#include "ostravel/error.hpp"
#include "ostravel/events.hpp"
#include "ostravel/extract.hpp"
#include "ostravel/freshness.hpp"
#include "ostravel/http.hpp"
#include "ostravel/launch.hpp"
#include "ostravel/manifest.hpp"
#include "ostravel/patch.hpp"
#include "ostravel/paths.hpp"
#include "ostravel/sha256.hpp"
#include "ostravel/signature.hpp"
