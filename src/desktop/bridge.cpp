#include "desktop/bridge.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebEnginePage>

#include "desktop/controller.h"

namespace orvel::desktop {
namespace {

int defaultPort(const QString& scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return -1;
}

QString jsonText(const QString& text) {
  QJsonArray wrap{text};
  QByteArray out = QJsonDocument(wrap).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(out.mid(1, out.size() - 2));
}

// The page script, with the allowed origins (a JSON array) and the channel client in place.
constexpr char kScript[] = R"js(
(function () {
  'use strict';
  if (window.__ORVEL_DESKTOP__) return;
  var origins = %1;
  if (window.top !== window || origins.indexOf(window.location.origin) < 0) return;
  var QWebChannel = (function () {
    var module = {};
%2
    return typeof QWebChannel !== 'undefined' ? QWebChannel : module.exports.QWebChannel;
  })();
  var bridge = null, nextId = 1, waiting = {};
  function channel() {
    if (!bridge) {
      bridge = new Promise(function (resolve, reject) {
        if (typeof qt === 'undefined' || !qt.webChannelTransport) {
          reject('desktop bridge unavailable');
          return;
        }
        new QWebChannel(qt.webChannelTransport, function (ch) {
          var b = ch.objects.orvelDesktop;
          b.reply.connect(function (id, text) {
            var w = waiting[id];
            if (!w) return;
            delete waiting[id];
            var r = JSON.parse(text);
            if (r.ok) w.resolve(r.value); else w.reject(r.error);
          });
          resolve(b);
        });
      });
    }
    return bridge;
  }
  function invoke(command, args) {
    return channel().then(function (b) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        waiting[id] = {resolve: resolve, reject: reject};
        b.call(id, command, JSON.stringify(args || {}));
      });
    });
  }
  window.__ORVEL_DESKTOP__ = Object.freeze({
    getStatus: function () { return invoke('desktop_get_status'); },
    pause: function () { return invoke('desktop_pause'); },
    resume: function () { return invoke('desktop_resume'); },
    pickWorkspace: function () { return invoke('desktop_pick_workspace'); },
    getAutostart: function () { return invoke('desktop_get_autostart'); },
    setAutostart: function (enabled) { return invoke('desktop_set_autostart', {enabled: !!enabled}); },
    signIn: function () { return invoke('desktop_sign_in'); }
  });
})();
)js";

}  // namespace

QString OriginOf(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  QString origin = scheme + "://" + url.host(QUrl::FullyEncoded).toLower();
  const int port = url.port(defaultPort(scheme));
  if (port != defaultPort(scheme)) origin += ":" + QString::number(port);
  return origin;
}

bool OriginAllowed(const QUrl& url, const QStringList& origins) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString origin = OriginOf(url);
  for (const QString& allowed : origins) {
    if (origin == OriginOf(QUrl(allowed))) return true;
  }
  return false;
}

QString BridgeScript(const QStringList& origins) {
  QFile client(":/qtwebchannel/qwebchannel.js");
  QString client_text;
  if (client.open(QIODevice::ReadOnly)) client_text = QString::fromUtf8(client.readAll());
  QJsonArray list;
  for (const QString& o : origins) list.append(OriginOf(QUrl(o)));
  return QString::fromLatin1(kScript).arg(
      QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)), client_text);
}

Bridge::Bridge(Controller& controller, QWebEnginePage* page, QStringList origins,
               FolderPicker picker, QObject* parent)
    : QObject(parent),
      controller_(controller),
      page_(page),
      origins_(std::move(origins)),
      picker_(std::move(picker)) {}

void Bridge::answer(int id, const QString& json_value) {
  emit reply(id, "{\"ok\":true,\"value\":" + json_value + "}");
}

void Bridge::refuse(int id, const QString& error) {
  emit reply(id, "{\"ok\":false,\"error\":" + jsonText(error) + "}");
}

void Bridge::call(int id, const QString& command, const QString& args) {
  // The page may have navigated since the channel was set up: ask on every call.
  if (!page_ || !OriginAllowed(page_->url(), origins_)) {
    refuse(id, "this page may not use the desktop commands");
    return;
  }
  const QJsonObject params = QJsonDocument::fromJson(args.toUtf8()).object();
  auto status = [&](const Status& st) {
    if (st) {
      answer(id, "null");
    } else {
      refuse(id, QString::fromStdString(st.error().message()));
    }
  };
  if (command == "desktop_get_status") {
    answer(id, QString::fromStdString(controller_.GetStatus()));
  } else if (command == "desktop_pause") {
    status(controller_.Pause(Caller::kCommand));
  } else if (command == "desktop_resume") {
    status(controller_.Resume(Caller::kCommand));
  } else if (command == "desktop_get_autostart") {
    auto enabled = controller_.GetAutostart();
    if (enabled) {
      answer(id, *enabled ? "true" : "false");
    } else {
      refuse(id, QString::fromStdString(enabled.error().message()));
    }
  } else if (command == "desktop_set_autostart") {
    const QJsonValue enabled = params.value("enabled");
    if (!enabled.isBool()) {
      refuse(id, "invalid args `enabled` for command `desktop_set_autostart`: expected a boolean");
      return;
    }
    status(controller_.SetAutostart(enabled.toBool()));
  } else if (command == "desktop_sign_in") {
    status(controller_.SignIn());
  } else if (command == "desktop_pick_workspace") {
    // The dialog runs its own loop: open it outside the channel's delivery.
    QTimer::singleShot(0, this, [this, id] {
      std::optional<QString> folder = picker_ ? picker_() : std::nullopt;
      if (!folder) {
        answer(id, "null");
        return;
      }
      if (auto st = controller_.ChangeWorkspace(folder->toStdString()); !st) {
        refuse(id, QString::fromStdString(st.error().message()));
        return;
      }
      answer(id, jsonText(*folder));
    });
  } else {
    refuse(id, "command " + command + " not found");
  }
}

}  // namespace orvel::desktop
