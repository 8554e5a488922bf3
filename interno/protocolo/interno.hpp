#pragma once
// The package's own pieces, declared here so that its tests and fuzz targets can reach them.
// Other packages use protocolo.hpp only.

#include <string>

#include "protocolo/protocolo.hpp"

namespace protocolo {

// Reads up to and including the next line feed and stops gathering as soon as the line passes
// TamanhoMaximoDaLinha, so an endless line never holds more than that in memory. A line that
// the peer ended with the end of the stream instead of a line feed is returned as it is.
comum::Resultado<std::string> lerLinhaLimitada(LeitorBufferizado& leitor);

}  // namespace protocolo
