#pragma once

// The streaming layer of the core file API: the files of the streaming
// manifest appear in path queries, information, deletes and directory walks
// beside the local files below the layer.

namespace Korvalen::Streaming {

// Fills the layer's slots, puts it on top of the global file stack and turns
// streaming on. Answers false when it is already installed.
bool InstallStreamingLayer();
// Takes the layer off the global stack (when it is on top), turns streaming
// off and releases the global manifest.
void UninstallStreamingLayer();

}  // namespace Korvalen::Streaming
