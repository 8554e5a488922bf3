// tangerina-bandeja: the VPN's state in the desktop's tray and, when something needs the user,
// a notification. It follows the daemon's event stream (never polls), runs in the user's own
// session and never as root; the daemon speaks no D-Bus to the desktop.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "comum/caminhos.hpp"
#include "protocolo/protocolo.hpp"
#include "quadro.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* nomeDoPrograma = "tangerina-bandeja";
// Pauses between tries to reach the daemon: from the first up to the longest, doubling.
constexpr guint primeiraPausa = 1, pausaMaxima = 60;

struct Bandeja {
  AppIndicator* indicador = nullptr;
  GtkWidget* itemResumo = nullptr;
  GtkWidget* itemConectar = nullptr;
  GtkWidget* itemDesconectar = nullptr;
  bandeja::Acompanhamento acompanhamento;
  bandeja::LimiteDeAvisos limite;
  std::optional<protocolo::ConexaoUnix> conexao;
  guint vigia = 0;
  std::string lido;
  guint pausa = primeiraPausa;
  bool avisouSemBandeja = false;
};

Bandeja bandejaDoPrograma;

void mostrar(Bandeja& b) {
  const bandeja::Quadro& q = b.acompanhamento.Atual();
  const std::string resumo = q.Resumo();
  app_indicator_set_icon_full(b.indicador, q.Icone().c_str(), resumo.c_str());
  // Hosts show the item's title as its tooltip.
  app_indicator_set_title(b.indicador, resumo.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(b.itemResumo), resumo.c_str());
  gtk_widget_set_sensitive(b.itemConectar, q.PodeConectar());
  gtk_widget_set_sensitive(b.itemDesconectar, q.PodeDesconectar());
}

void avisar(Bandeja& b, const std::optional<bandeja::Aviso>& aviso) {
  if (!aviso || !b.limite.Pode(*aviso, std::chrono::steady_clock::now())) return;
  NotifyNotification* n =
      notify_notification_new(aviso->titulo.c_str(), aviso->corpo.c_str(), b.acompanhamento.Atual().Icone().c_str());
  notify_notification_set_app_name(n, "Tangerina");
  GError* erro = nullptr;
  if (!notify_notification_show(n, &erro)) {
    std::fprintf(stderr, "%s: não consegui mostrar a notificação: %s\n", nomeDoPrograma, erro->message);
    g_error_free(erro);
  }
  g_object_unref(n);
}

gboolean tentarSeguir(gpointer);

// The stream ended, or never began: a notice when that is news, and another try after a pause
// that grows while the daemon stays away.
void perder(Bandeja& b) {
  if (b.vigia != 0) g_source_remove(b.vigia);
  b.vigia = 0;
  b.conexao.reset();
  b.lido.clear();
  avisar(b, b.acompanhamento.Perdido());
  mostrar(b);
  g_timeout_add_seconds(b.pausa, tentarSeguir, &b);
  b.pausa = std::min(b.pausa * 2, pausaMaxima);
}

gboolean ler(gint, GIOCondition, gpointer dados) {
  Bandeja& b = *static_cast<Bandeja*>(dados);
  char buf[8192];
  // Never waits: the desktop's main loop is this program's only thread.
  const ssize_t n = ::recv(b.conexao->Descritor(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    b.vigia = 0;
    perder(b);
    return G_SOURCE_REMOVE;
  }
  b.lido.append(buf, static_cast<std::size_t>(n));
  for (std::size_t lf; (lf = b.lido.find('\n')) != std::string::npos;) {
    auto evento = protocolo::EventoDaLinha(std::string_view(b.lido).substr(0, lf));
    b.lido.erase(0, lf + 1);
    if (!evento) {
      std::fprintf(stderr, "%s: %s\n", nomeDoPrograma, evento.error().Texto().c_str());
      continue;
    }
    // Following again: the next loss starts the pauses from the shortest.
    if (evento->Tipo == "estado") b.pausa = primeiraPausa;
    avisar(b, b.acompanhamento.Receber(*evento));
  }
  if (b.lido.size() > protocolo::TamanhoMaximoDaLinha) b.lido.clear();
  mostrar(b);
  return G_SOURCE_CONTINUE;
}

gboolean tentarSeguir(gpointer dados) {
  Bandeja& b = *static_cast<Bandeja*>(dados);
  auto conexao = protocolo::ConexaoUnix::Conectar(comum::Caminhos{}.Socket, 2000ms);
  if (conexao) {
    protocolo::Pedido pedido;
    pedido.Versao = protocolo::VersaoDoProtocolo;
    pedido.Comando = std::string(protocolo::ComandoAcompanhar);
    conexao->DefinirPrazo(protocolo::ConexaoUnix::Relogio::now() + 2s);
    if (protocolo::Escrever(*conexao, pedido)) {
      conexao->DefinirPrazo(protocolo::ConexaoUnix::Relogio::time_point::max());
      b.conexao = std::move(*conexao);
      b.vigia =
          g_unix_fd_add(b.conexao->Descritor(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), ler, &b);
      return G_SOURCE_REMOVE;
    }
  }
  perder(b);
  return G_SOURCE_REMOVE;
}

// Conectar and Desconectar are the client's commands: it knows the account and the service.
void rodarCliente(const char* comando) {
  gchar* argv[] = {const_cast<gchar*>("tangerina"), const_cast<gchar*>(comando), nullptr};
  GError* erro = nullptr;
  GPid pid = 0;
  if (!g_spawn_async(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &pid, &erro)) {
    std::fprintf(stderr, "%s: não consegui rodar tangerina %s: %s\n", nomeDoPrograma, comando, erro->message);
    g_error_free(erro);
    return;
  }
  g_child_watch_add(
      pid,
      [](GPid filho, gint status, gpointer dados) {
        g_spawn_close_pid(filho);
        if (!g_spawn_check_wait_status(status, nullptr)) {
          const std::string qual = static_cast<const char*>(dados);
          avisar(bandejaDoPrograma, bandeja::Aviso{"Não consegui " + qual,
                                                   "Rode \"tangerina " + qual + "\" num terminal para ver por quê."});
        }
      },
      const_cast<char*>(comando));
}

// Says once that nothing shows the icon; the notifications go on without it.
void semBandeja(GDBusConnection*, const gchar*, gpointer) {
  if (bandejaDoPrograma.avisouSemBandeja) return;
  bandejaDoPrograma.avisouSemBandeja = true;
  std::fprintf(stderr,
               "%s: não há bandeja nesta sessão (ninguém atende org.kde.StatusNotifierWatcher); sigo só com as "
               "notificações\n",
               nomeDoPrograma);
}

GtkWidget* item(GtkWidget* menu, const char* texto, void (*acao)(GtkMenuItem*, gpointer)) {
  GtkWidget* i = gtk_menu_item_new_with_label(texto);
  if (acao != nullptr) g_signal_connect(i, "activate", G_CALLBACK(acao), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), i);
  return i;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() == 0) {
    std::fprintf(stderr, "%s: não rode como root; ele é para a sessão de quem usa a VPN\n", nomeDoPrograma);
    return 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "%s: não há sessão gráfica (DISPLAY ou WAYLAND_DISPLAY)\n", nomeDoPrograma);
    return 1;
  }
  notify_init("Tangerina");
  Bandeja& b = bandejaDoPrograma;

  GtkWidget* menu = gtk_menu_new();
  b.itemResumo = item(menu, "Tangerina", nullptr);
  gtk_widget_set_sensitive(b.itemResumo, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  b.itemConectar = item(menu, "Conectar", [](GtkMenuItem*, gpointer) { rodarCliente("conectar"); });
  b.itemDesconectar = item(menu, "Desconectar", [](GtkMenuItem*, gpointer) { rodarCliente("desconectar"); });
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  item(menu, "Sair", [](GtkMenuItem*, gpointer) { gtk_main_quit(); });
  gtk_widget_show_all(menu);

  b.indicador =
      app_indicator_new("tangerina-bandeja", "network-vpn-disabled-symbolic", APP_INDICATOR_CATEGORY_COMMUNICATIONS);
  app_indicator_set_status(b.indicador, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(b.indicador, GTK_MENU(menu));
  mostrar(b);

  g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                   semBandeja, nullptr, nullptr);
  tentarSeguir(&b);
  gtk_main();
  notify_uninit();
  return 0;
}
