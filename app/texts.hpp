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

// The invoice on paper (fmt formats): the lines' column headings, and what
// every page says beside the document.
namespace print {
inline constexpr const char* kColNumber = "Nr.";
inline constexpr const char* kColName = "Denumire";
inline constexpr const char* kColQuantity = "Cantitate";
inline constexpr const char* kColPrice = "Preț unitar";
inline constexpr const char* kColVat = "TVA";
inline constexpr const char* kColAmount = "Valoare";
// "Factură (380) nr. FV-1 · FURNIZOR SRL"
inline constexpr const char* kPageHeader = "{} nr. {} · {}";
inline constexpr const char* kPageFooter = "pagina {} din {}";
}  // namespace print

// A list of the invoice longer than the view keeps (fmt: the list, how many
// are shown, how many were left out).
namespace left_out {
inline constexpr const char* kLine = "{}: sunt afișate primele {}; celelalte {} nu sunt afișate.";
inline constexpr const char* kLinePerLine =
    "{}: sunt afișate primele {} ale fiecărei linii; celelalte {} nu sunt afișate.";
inline constexpr const char* kAllowanceCharges = "Reduceri și taxe la nivel de document";
inline constexpr const char* kLineAllowanceCharges = "Reduceri și taxe pe linii";
inline constexpr const char* kVat = "Rândurile defalcării TVA";
inline constexpr const char* kPaymentMeans = "Modalitățile de plată";
inline constexpr const char* kPaymentTerms = "Termenii de plată";
inline constexpr const char* kNotes = "Notele";
inline constexpr const char* kPrecedingInvoices = "Facturile corectate";
// Lines past what the window shows at once (fmt: shown, kept).
inline constexpr const char* kScreenLines =
    "Pe ecran sunt afișate primele {0} linii din {1}; PDF-ul și tipăritura le au pe toate cele "
    "{1}.";
}  // namespace left_out

}  // namespace kelvarin::app::texts
