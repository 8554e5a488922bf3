#pragma once
// What the tray shows and says, decided from the stream's lines alone: the icon, the tooltip,
// which menu items make sense, and the notification a change deserves. No desktop library
// here, so the decisions are tested without a display.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "protocolo/protocolo.hpp"

namespace bandeja {

// What the icon and the menu show right now.
struct Quadro {
  bool alcancado = false;  // the daemon's stream is being followed
  std::string situacao;    // the daemon's text ("conectado", "com problema"...)
  std::string servidor;
  std::string problema;
  bool bloqueado = false;

  // A symbolic icon name of the freedesktop/Adwaita set, so the icon theme restyles it.
  std::string Icone() const;
  // One line for the tooltip and the menu's first item.
  std::string Resumo() const;
  bool PodeConectar() const;
  bool PodeDesconectar() const;
};

struct Aviso {
  std::string titulo;
  std::string corpo;
  bool operator==(const Aviso&) const = default;
};

// Follows the stream: each line updates the picture and may ask for a notification, only for a
// change that needs the user (the connection lost, blocked without a tunnel, the server silent,
// all well again).
class Acompanhamento {
 public:
  // `evento` came from the daemon; a notification to show, if any (before the rate limit).
  std::optional<Aviso> Receber(const protocolo::Evento& evento);
  // The stream ended or could not be opened.
  std::optional<Aviso> Perdido();
  const Quadro& Atual() const { return quadro_; }

 private:
  Quadro quadro_;
  // Whether the last notification said something was wrong, so "all well" is said only after one.
  bool avisouProblema_ = false;
  bool avisouPerda_ = false;
};

// The same notification at most once per `porTitulo`, and none closer than `entre` to the last.
class LimiteDeAvisos {
 public:
  using Relogio = std::chrono::steady_clock;
  LimiteDeAvisos(std::chrono::seconds entre = std::chrono::seconds(1),
                 std::chrono::seconds porTitulo = std::chrono::seconds(30))
      : entre_(entre), porTitulo_(porTitulo) {}
  bool Pode(const Aviso& aviso, Relogio::time_point agora);

 private:
  std::chrono::seconds entre_, porTitulo_;
  std::optional<Relogio::time_point> ultimo_;
  std::map<std::string, Relogio::time_point> vistos_;
};

}  // namespace bandeja
