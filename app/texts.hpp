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

// A file of the program's own (the inbox's cache, the view's state) that
// stood in a form it cannot use: a link, a FIFO, a folder, a huge file. It
// is left unread and replaced by the next save.
inline constexpr const char* kLogFileIgnored = "⚠ fișier ignorat: {}";

// The full log on disk.
inline constexpr const char* kLogFileFailed = "⚠ jurnalul complet nu poate fi scris: {}";
inline constexpr const char* kErrOpenFullLog = "nu pot deschide jurnalul complet: {}";

// What an invoice's figures say beyond themselves: in the invoice view, its
// PDF, the inbox's cells, totals and CSV.
namespace figures {
// After a value that should be an amount but is not a decimal: it is shown
// as written, and counts nowhere.
inline constexpr const char* kNotANumber = " (nu este un număr)";
// A credit note's payable: what the supplier gives back, never what the
// user owes.
inline constexpr const char* kCreditNoteTitle = "Notă de credit";
inline constexpr const char* kRefund = "De restituit";
inline constexpr const char* kCreditNoteLine =
    "Notă de credit: suma de mai jos se restituie clientului (sau se scade din datoria lui), nu "
    "se plătește furnizorului.";
// The sums of the document checked (fmt): the warning, then one item per
// sum that does not add up: what, as written, as computed, from what, the
// difference.
inline constexpr const char* kTotalsMismatch = "Totalurile facturii nu se potrivesc: {}.";
inline constexpr const char* kMismatchSeparator = "; ";
inline constexpr const char* kMismatchItem = "{}: {} în document, {} din {} (diferență {})";
inline constexpr const char* kSumLines = "totalul liniilor";
inline constexpr const char* kSumLinesFrom = "linii";
inline constexpr const char* kSumAllowances = "totalul reducerilor";
inline constexpr const char* kSumAllowancesFrom = "reducerile la nivel de document";
inline constexpr const char* kSumCharges = "totalul taxelor suplimentare";
inline constexpr const char* kSumChargesFrom = "taxele suplimentare la nivel de document";
inline constexpr const char* kSumWithoutVat = "totalul fără TVA";
inline constexpr const char* kSumWithoutVatFrom = "totalul liniilor − reduceri + taxe";
inline constexpr const char* kSumVat = "TVA-ul total";
inline constexpr const char* kSumVatFrom = "rândurile defalcării TVA";
inline constexpr const char* kSumWithVat = "totalul cu TVA";
inline constexpr const char* kSumWithVatFrom = "totalul fără TVA + TVA";
inline constexpr const char* kSumPayable = "suma de plată";
inline constexpr const char* kSumRefund = "suma de restituit";
inline constexpr const char* kSumPayableFrom = "totalul cu TVA − avans + rotunjire";
inline constexpr const char* kSumTaxableFrom = "bazele impozabile ale defalcării TVA";
inline constexpr const char* kSumCategoryTaxable = "baza impozabilă {} din defalcarea TVA";
inline constexpr const char* kSumCategoryTaxableFrom = "liniile, reducerile și taxele cu {}";
inline constexpr const char* kSumCategoryVat = "TVA-ul {} din defalcarea TVA";
inline constexpr const char* kSumCategoryVatFrom = "baza impozabilă × cota";
// Invisible characters that could reorder what is shown (fmt: how many).
inline constexpr const char* kFormatCharacters =
    "Atenție: documentul conține caractere invizibile de control al textului ({}), care pot "
    "inversa ordinea literelor și cifrelor afișate. În texte sunt arătate ca [U+…]; din numere, "
    "coduri și sume au fost scoase.";
}  // namespace figures

// The totals line under the inbox's table (fmt), received and sent apart.
namespace inbox_totals {
inline constexpr const char* kReceived = "Primite: {}";
inline constexpr const char* kSent = "Trimise: {}";
inline constexpr const char* kOther = "Alte facturi: {}";
inline constexpr const char* kGroupSeparator = " · ";
inline constexpr const char* kCurrencySeparator = "; ";
inline constexpr const char* kNotCounted = "{} sume nenumerice nu sunt adunate";
inline constexpr const char* kNotCountedOne = "o sumă nenumerică nu este adunată";
}  // namespace inbox_totals

}  // namespace kelvarin::app::texts
