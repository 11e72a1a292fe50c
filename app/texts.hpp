// Every text of the window that a user reads, in one place. They are the
// product's own wording: change none of them without a reason.
#pragma once

namespace kelvarin::app::texts {

inline constexpr const char* kWindowTitle = "ORVANE · Kelvarin";
inline constexpr const char* kAppId = "ro.orvane.kelvarin";

// Placeholders.
inline constexpr const char* kModulePlaceholder = "cale modul PKCS#11 (gol = auto-detect)";
inline constexpr const char* kTokenPlaceholder = "apasă „Detectează token-uri”";
inline constexpr const char* kPinPlaceholder = "PIN token";
inline constexpr const char* kCifsPlaceholder =
    "CIF-uri, unul pe linie (gol = tot scope-ul certificatului)";
inline constexpr const char* kIngKeyPlaceholder = "API key orvane (opțional)";

// Initial entry texts.
inline constexpr const char* kZileInitial = "30";
inline constexpr const char* kOutDirInitial = "spv_downloads";
inline constexpr const char* kEveryInitial = "0";

// Buttons.
inline constexpr const char* kStart = "Pornește";
inline constexpr const char* kStop = "Oprește";
inline constexpr const char* kAuto = "Auto";
inline constexpr const char* kBrowse = "Răsfoiește…";
inline constexpr const char* kDetect = "Detectează token-uri";
inline constexpr const char* kChoose = "Alege…";
inline constexpr const char* kSave = "Salvează setări";
inline constexpr const char* kOpenFullLog = "Deschide jurnalul complet";

// Labels.
inline constexpr const char* kTitle = "Descarcă inbox-ul SPV ANAF cu certificatul de pe token";
inline constexpr const char* kHint = "Token-ul USB trebuie conectat. PIN-ul nu se salvează.";
inline constexpr const char* kJournal = "Jurnal";

// Form rows.
inline constexpr const char* kRowModule = "Modul PKCS#11";
inline constexpr const char* kRowToken = "Token";
inline constexpr const char* kRowPin = "PIN";
inline constexpr const char* kRowZile = "Zile (1–60)";
inline constexpr const char* kRowCifs = "CIF-uri";
inline constexpr const char* kRowOutDir = "Folder ieșire";
inline constexpr const char* kRowIngURL = "orvane endpoint (fix)";
inline constexpr const char* kRowIngKey = "orvane API key";
inline constexpr const char* kRowEvery = "Auto la X min (0=o dată)";

// Status line.
inline constexpr const char* kStatusReady = "Pregătit.";
inline constexpr const char* kStatusRunning = "Rulează…";
inline constexpr const char* kStatusStopping = "Se oprește…";
inline constexpr const char* kStatusError = "Eroare.";
inline constexpr const char* kStatusDone = "Terminat.";

// Checks of the form.
inline constexpr const char* kErrZile = "„Zile” trebuie să fie un număr între 1 și 60";
inline constexpr const char* kErrEvery = "„Auto la X min” trebuie să fie ≥ 0";
inline constexpr const char* kErrPin = "introdu PIN-ul token-ului";

// Token detection.
inline constexpr const char* kErrNoModule =
    "nu găsesc niciun modul PKCS#11 — instalează middleware-ul token-ului sau alege manual "
    "fișierul";
inline constexpr const char* kErrNoToken = "niciun token prezent (conectează USB-ul)";

// Start-up.
inline constexpr const char* kErrTlsBackend =
    "Kelvarin nu poate porni: biblioteca libcurl cu care a fost construit nu folosește OpenSSL, "
    "iar certificatul de pe token se poate prezenta doar prin OpenSSL. Reinstalează programul "
    "sau construiește-l cu libcurl pe OpenSSL.";

// Dialogs.
inline constexpr const char* kErrorTitle = "Eroare";
inline constexpr const char* kYes = "Da";
inline constexpr const char* kNo = "Nu";
// The button of an error dialog that shows the technical text.
inline constexpr const char* kShowDetails = "Detalii…";
inline constexpr const char* kHideDetails = "Ascunde detaliile…";

// What went wrong, in a sentence, before the error's own text (the error
// dialog, the notification that auto mode stopped): one per kind of failure
// (util::Fault), chosen in fault_text.cpp.
namespace fault {
inline constexpr const char* kUnreachable =
    "Serviciul nu a putut fi contactat; verifică legătura la internet.";
inline constexpr const char* kUntrusted = "Certificatul serverului nu a fost recunoscut ca sigur.";
inline constexpr const char* kNoAnswer =
    "ANAF nu a răspuns; încearcă din nou peste câteva minute.";
inline constexpr const char* kNoHandshake =
    "Conexiunea securizată cu ANAF nu s-a putut face cu niciun certificat.";
inline constexpr const char* kCertRefused = "ANAF nu a acceptat certificatul de pe token.";
inline constexpr const char* kTooLarge = "ANAF a trimis un răspuns neobișnuit de mare.";
inline constexpr const char* kAnafError = "ANAF a răspuns cu o eroare.";
inline constexpr const char* kNoRights = "Certificatul nu are drept în SPV pentru acest CIF.";
inline constexpr const char* kNoModule = "Modulul PKCS#11 ales nu poate fi folosit.";
inline constexpr const char* kNoToken = "Token-ul nu este conectat.";
inline constexpr const char* kPinRefused = "PIN-ul a fost refuzat de token.";
inline constexpr const char* kPinLocked = "PIN-ul token-ului este blocat.";
inline constexpr const char* kPinFinalTry = "Token-ul mai permite o singură încercare de PIN.";
inline constexpr const char* kTokenHung = "Token-ul nu a răspuns la timp.";
inline constexpr const char* kStore = "Mesajul nu a putut fi salvat pe disc.";
inline constexpr const char* kIngestKey = "Endpoint-ul orvane a refuzat cheia API.";
inline constexpr const char* kIngest = "Endpoint-ul orvane a refuzat trimiterea.";
inline constexpr const char* kStopped = "Rularea a fost oprită.";
// Any other failure that ended a run.
inline constexpr const char* kOther = "Rularea nu a reușit.";
}  // namespace fault

// Log lines and option texts, as fmt formats.
inline constexpr const char* kLogSaveFailed = "⚠ nu am putut salva setările: {}";
inline constexpr const char* kLogSaved = "Setări salvate în {}";
// The file was written but the credential store could not keep the key.
inline constexpr const char* kLogKeyNotKept =
    "⚠ setările au fost salvate în {}, dar cheia API nu a putut fi păstrată (va trebui "
    "introdusă din nou după repornire): {}";
inline constexpr const char* kLogStartDeclined =
    "Pornire anulată: token-ul mai permite o singură încercare de PIN și nu ai confirmat.";
inline constexpr const char* kLogFound = "Găsite {} token-uri";
inline constexpr const char* kLogOpenFailed = "✗ {}";
inline constexpr const char* kTokenOption = "{}  (slot {})";

// Time line under the status (QString::arg formats).
inline constexpr const char* kTimeLast = "Ultima verificare: %1";
inline constexpr const char* kTimeNext = " · următoarea: %1";
// Progress bar during a pass.
inline constexpr const char* kProgressCif = "CIF %1 din %2";
inline constexpr const char* kProgressMessage = " · mesaj %1 din %2";
// The line each pass starts with (fmt), its local date and time.
inline constexpr const char* kLogPassStart = "Verificare {}";

// The tray and its menu.
inline constexpr const char* kTrayShow = "Arată fereastra";
inline constexpr const char* kTrayCheckNow = "Verifică acum";
inline constexpr const char* kTrayStop = "Oprește";
inline constexpr const char* kTrayOpenFolder = "Deschide folderul";
inline constexpr const char* kTrayQuit = "Ieșire";
inline constexpr const char* kStartAtLogin = "Pornește la autentificare";

// Notifications.
inline constexpr const char* kNotifyTitle = "Kelvarin";
inline constexpr const char* kNotifyNewOne = "1 mesaj nou: %1";
inline constexpr const char* kNotifyNewMany = "%1 mesaje noi: %2";
inline constexpr const char* kNotifyAllFailed = "Verificarea SPV a eșuat pentru toate CIF-urile";
inline constexpr const char* kNotifyRunStopped = "Rularea automată s-a oprit: %1";
// Auto mode could not open a session for a reason that may pass.
inline constexpr const char* kNotifyRetrying =
    "Rularea automată reîncearcă la următoarea verificare: %1";
inline constexpr const char* kNotifyHidden =
    "Kelvarin rulează în continuare; îl găsești în zona de notificare.";
inline constexpr const char* kConfirmQuit =
    "Rularea automată este pornită. Închizi programul și oprești verificările?";

// Lines of what could not be had (fmt), each said once.
inline constexpr const char* kLogNoTray =
    "⚠ zona de notificare (tray) nu există: închiderea ferestrei oprește programul";
inline constexpr const char* kLogNoNotify =
    "⚠ nu există un serviciu de notificări: mesajele noi se văd doar în jurnal";
inline constexpr const char* kLogAutostartFailed = "⚠ pornirea la autentificare: {}";

// The full log on disk.
inline constexpr const char* kLogFileFailed = "⚠ jurnalul complet nu poate fi scris: {}";
inline constexpr const char* kErrOpenFullLog = "nu pot deschide jurnalul complet: {}";

}  // namespace kelvarin::app::texts
