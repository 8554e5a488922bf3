// A notification service for tests: owns org.freedesktop.Notifications on the session bus and
// writes each notification it is asked to show to a file, one line "title<TAB>body", so a test
// compares the exact texts a program sends. Usage: notificacoes-gravadas FILE

#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// GDBus checks incoming calls against this text, so the types of Notify must stay in step with the
// format string that unpacks them in `chamada`.
constexpr const char* interfaceXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

std::string arquivo;
// The last id given out. It is raised before use, so the first notification gets 1; the handler
// runs on the main loop's thread, so neither global needs a lock.
guint32 ultimo = 0;

void chamada(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* metodo, GVariant* parametros,
             GDBusMethodInvocation* invocacao, gpointer) {
  const std::string m = metodo;
  if (m == "Notify") {
    const gchar *app = nullptr, *icone = nullptr, *titulo = nullptr, *corpo = nullptr;
    guint32 substitui = 0;
    // The "&s" strings point into `parametros` and are not freed here; the "@as", "@a{sv}" and "i"
    // values are skipped by passing nullptr.
    g_variant_get(parametros, "(&su&s&s&s@as@a{sv}i)", &app, &substitui, &icone, &titulo, &corpo, nullptr, nullptr,
                  nullptr);
    // Opened and closed for each notification, before the reply goes out, so a caller that has its
    // answer can already read the line. If the file does not open, the call is still answered.
    if (FILE* f = std::fopen(arquivo.c_str(), "a")) {
      std::fprintf(f, "%s\t%s\n", titulo, corpo);
      std::fclose(f);
    }
    // A fresh id each time, even when the caller asked to replace an earlier notification.
    g_dbus_method_invocation_return_value(invocacao, g_variant_new("(u)", ++ultimo));
  } else if (m == "GetCapabilities") {
    const gchar* capacidades[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocacao, g_variant_new("(^as)", capacidades));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocacao, g_variant_new("(ssss)", "gravador", "teste", "1", "1.2"));
  } else {
    // Only CloseNotification gets here, as GDBus itself refuses methods the XML does not declare;
    // nullptr stands for the empty reply.
    g_dbus_method_invocation_return_value(invocacao, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "uso: %s ARQUIVO\n", argv[0]);
    return 2;
  }
  arquivo = argv[1];
  GError* erro = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &erro);
  if (bus == nullptr) {
    std::fprintf(stderr, "%s\n", erro->message);
    return 1;
  }
  GDBusNodeInfo* no = g_dbus_node_info_new_for_xml(interfaceXml, nullptr);
  static const GDBusInterfaceVTable vtable = {chamada, nullptr, nullptr, {}};
  // The object is registered before the name is asked for, so a client that sees the name finds
  // the object behind it.
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", no->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  GMainLoop* laco = g_main_loop_new(nullptr, FALSE);
  // The callback runs when the name is lost or cannot be had, for instance because another
  // notification service owns it, and also if the bus connection closes. It ends the loop.
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); }, laco, nullptr);
  g_main_loop_run(laco);
  // Reached only through that callback, so leaving the loop counts as a failure; in normal use the
  // process runs until it is killed.
  return 1;
}
