#pragma once
// Whether the server still answers. WireGuard answers every data packet it receives, at the
// latest with a keepalive some ten seconds later, so bytes going out with none coming back for
// longer than that mean the packets go nowhere, whatever the interface says.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "maquina.hpp"

namespace tangerinad {

// How often the counters may be read, and only while a connection is up.
inline constexpr std::chrono::seconds IntervaloDoSilencio{5};
// Sending with nothing received for this long is a silent server.
inline constexpr std::chrono::seconds SilencioTolerado{15};
// What one keepalive adds to the bytes sent. Keepalives (persistent ones, or the answer to data
// received) are never answered, so a reading whose only growth is one of them sent no data.
inline constexpr std::int64_t BytesDeUmKeepalive = 32;
// WireGuard's reject-after time: a session older than this can carry nothing.
inline constexpr std::chrono::seconds IdadeMaximaDoHandshake{180};

// The peer's byte counters, as `wg show wg-tg transfer` gives them.
struct Transferencia {
  std::int64_t Recebido = 0;
  std::int64_t Enviado = 0;
  bool operator==(const Transferencia&) const = default;
};

// The first peer's line "KEY RX TX"; none when there is no such line.
std::optional<Transferencia> LerTransferencia(std::string_view saida);
// The first peer's line "KEY EPOCH" of `wg show wg-tg latest-handshakes`, in seconds since the
// epoch, 0 for never; none when there is no such line.
std::optional<std::int64_t> LerHandshake(std::string_view saida);

// From one reading to the next: when the server went silent, and when it came back.
class Silencio {
 public:
  using Instante = std::chrono::steady_clock::time_point;
  enum class Mudanca { Nenhuma, Calou, Voltou };

  // One reading at `agora`; `idadeDoHandshake` when it was read (only asked for while sending
  // with nothing back, see Desconfiado).
  Mudanca Avaliar(const Transferencia& t, Instante agora,
                  std::optional<std::chrono::seconds> idadeDoHandshake = std::nullopt);
  // Nothing went into the tunnel since the last reading, which was therefore skipped: the
  // counters are as they were, now.
  void NadaEnviado(Instante agora);
  // Bytes went out since the last reading and none came back: worth a look at the handshake.
  bool Desconfiado() const { return enviandoDesde_.has_value(); }
  bool Calado() const { return calado_; }
  // The counters start again (a new interface, a connection raised again): what came before
  // says nothing.
  void Recomecar();

 private:
  std::optional<Transferencia> ultima_;
  Instante instanteDaUltima_{};
  std::optional<Instante> enviandoDesde_;
  bool calado_ = false;
};

// The real readings through `wg`, with the probes' deadline; none when `wg` fails, hangs or
// says something else.
std::optional<Transferencia> TransferenciaDoTunel(const Maquina& maquina);
std::optional<std::chrono::seconds> IdadeDoHandshakeDoTunel(const Maquina& maquina);
// What an interface has sent so far, from its statistics: reading it starts no program, so an
// idle connection costs one look every interval and nothing more. None without the interface.
std::optional<std::int64_t> EnviadoPelaInterface(const std::string& interface);
// The same from the text of /proc/net/dev.
std::optional<std::int64_t> LerEnviadoDaInterface(std::string_view netDev, std::string_view interface);

}  // namespace tangerinad
