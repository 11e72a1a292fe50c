// Every text of the program's window that a user reads, in one place: the
// window's own, the inbox's, the invoice pane's and its document's. They
// are the product's own wording: change none of them without a reason.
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
// Opens and folds the settings form.
inline constexpr const char* kSettings = "Setări";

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

// The line beside "Setări" that says what a start will run (fmt formats),
// its parts joined by kSummarySeparator.
inline constexpr const char* kSummaryToken = "Token {}";
inline constexpr const char* kSummaryFirstToken = "primul token găsit";
inline constexpr const char* kSummaryOneCif = "1 CIF";
inline constexpr const char* kSummaryCifs = "{} CIF-uri";
inline constexpr const char* kSummaryAllCifs = "toate CIF-urile certificatului";
inline constexpr const char* kSummaryOneDay = "1 zi";
inline constexpr const char* kSummaryDays = "{} zile";
inline constexpr const char* kSummaryOnce = "o dată";
inline constexpr const char* kSummaryEvery = "auto la {} min";
inline constexpr const char* kSummarySeparator = " · ";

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
// The buttons while the token is asked, off the GUI thread.
inline constexpr const char* kDetecting = "Se caută token-uri…";
inline constexpr const char* kStartChecking = "Se verifică token-ul…";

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

// The invoice's pane beside the inbox.
namespace pane {
inline constexpr const char* kEmpty = "Alege un mesaj din tabel.";
inline constexpr const char* kReading = "Se citește factura…";
inline constexpr const char* kSavePdf = "Salvează PDF…";
inline constexpr const char* kPrint = "Tipărește…";
inline constexpr const char* kOpenFile = "Deschide fișierul";
inline constexpr const char* kOpenFolder = "Deschide folderul";
inline constexpr const char* kErrOpen = "nu pot deschide {}";
inline constexpr const char* kSavePdfTitle = "Salvează factura ca PDF";
inline constexpr const char* kPdfName = "Factura {}.pdf";
inline constexpr const char* kPdfNameNone = "Factura.pdf";
inline constexpr const char* kErrPdf = "nu am putut salva {}: {}";
inline constexpr const char* kErrPrint = "tipărirea nu a reușit";
inline constexpr const char* kWindowInvoice = "{} nr. {}";
inline constexpr const char* kWindowMessage = "Mesaj SPV {}";
}  // namespace pane

// The invoice's document (also printed and written as PDF).
namespace invoice_view {
inline constexpr const char* kSeller = "Furnizor";
inline constexpr const char* kBuyer = "Client";
inline constexpr const char* kNumber = "Număr";
inline constexpr const char* kIssueDate = "Data emiterii";
inline constexpr const char* kDueDate = "Data scadenței";
inline constexpr const char* kTaxPointDate = "Data exigibilității TVA";
inline constexpr const char* kCurrency = "Moneda";
inline constexpr const char* kTaxCurrency = "Moneda TVA";
inline constexpr const char* kPeriod = "Perioada facturată";
inline constexpr const char* kOrder = "Comanda";
inline constexpr const char* kContract = "Contractul";
inline constexpr const char* kBuyerReference = "Referința clientului";
inline constexpr const char* kCorrects = "Corectează factura";
inline constexpr const char* kTaxId = "CIF";
inline constexpr const char* kRegistration = "Nr. Reg. Com.";
inline constexpr const char* kAddress = "Adresa";
inline constexpr const char* kContact = "Contact";
inline constexpr const char* kLines = "Linii";
inline constexpr const char* kLinesLegend =
    "Nr. și denumire; cantitate × preț unitar, TVA (categorie și cotă) și valoarea fără TVA";
inline constexpr const char* kLineVat = "TVA";
inline constexpr const char* kMoreLines = "Se încarcă celelalte {} linii…";
inline constexpr const char* kLineAmount = "Valoare";
inline constexpr const char* kAllowances = "Reduceri și taxe la nivel de document";
inline constexpr const char* kAllowance = "Reducere";
inline constexpr const char* kCharge = "Taxă suplimentară";
inline constexpr const char* kReason = "Motiv";
inline constexpr const char* kBase = "Bază";
inline constexpr const char* kPercent = "Procent";
inline constexpr const char* kVatBreakdown = "Defalcarea TVA";
inline constexpr const char* kVatCategory = "Categorie";
inline constexpr const char* kVatRate = "Cota";
inline constexpr const char* kVatTaxable = "Bază impozabilă";
inline constexpr const char* kVatAmount = "TVA";
inline constexpr const char* kVatExemption = "Motivul scutirii";
inline constexpr const char* kTotals = "Totaluri";
inline constexpr const char* kTotalLines = "Total linii";
inline constexpr const char* kTotalAllowances = "Reduceri";
inline constexpr const char* kTotalCharges = "Taxe suplimentare";
inline constexpr const char* kTotalWithoutVat = "Total fără TVA";
inline constexpr const char* kTotalVat = "TVA";
inline constexpr const char* kTotalVatIn = "TVA în {}";
inline constexpr const char* kTotalWithVat = "Total cu TVA";
inline constexpr const char* kTotalPrepaid = "Plătit în avans";
inline constexpr const char* kTotalRounding = "Rotunjire";
inline constexpr const char* kTotalPayable = "De plată";
inline constexpr const char* kPayment = "Plata";
inline constexpr const char* kPaymentMeans = "Modalitate";
inline constexpr const char* kIban = "IBAN";
inline constexpr const char* kAccountName = "Titularul contului";
inline constexpr const char* kBank = "Banca";
inline constexpr const char* kPaymentId = "Referința plății";
inline constexpr const char* kPaymentTerms = "Termeni de plată";
inline constexpr const char* kNotes = "Note";
inline constexpr const char* kLineNote = "Notă";
inline constexpr const char* kSellerItemId = "Cod";
inline constexpr const char* kPer = "pentru {}";

// The details of a stored message other than an invoice.
inline constexpr const char* kMessage = "Mesaj SPV";
inline constexpr const char* kMetaId = "ID";
inline constexpr const char* kMetaTip = "Tip";
inline constexpr const char* kMetaCif = "CIF";
inline constexpr const char* kMetaDate = "Data creării";
inline constexpr const char* kMetaRequest = "ID solicitare";
inline constexpr const char* kMetaDetails = "Detalii";
inline constexpr const char* kMetaFile = "Fișier";
inline constexpr const char* kMetaForwarded = "Trimis la orvane";
inline constexpr const char* kYes = "da";
inline constexpr const char* kNo = "nu";
}  // namespace invoice_view

// The "Mesaje" tab: the table's columns and marks, then its controls.
namespace inbox {
// In the order an invoice is read: when, whose inbox, what, from or to
// whom, which, how much; then the message's own details. The last two are
// hidden until the user shows them from the header's menu.
inline constexpr const char* kColumns[] = {
    "Data creării", "CIF", "Tip",    "Partener", "Nr. factură",   "De plată",
    "Detalii",      "ID",  "Trimis", "Nou",      "Data facturii", "CIF partener"};
inline constexpr const char* kForwardedMark = "✓";
inline constexpr const char* kNewMark = "nou";
inline constexpr const char* kCreditNoteTip = "Notă de credit: se scade din total";

inline constexpr const char* kTab = "Mesaje";
inline constexpr const char* kFilterPlaceholder = "Caută după CIF, tip, id sau detalii";
inline constexpr const char* kCount = "{} din {} mesaje";
inline constexpr const char* kLoading = " — se citesc mesajele…";
inline constexpr const char* kOpenOutput = "Deschide folderul de ieșire";
inline constexpr const char* kExport = "Exportă CSV…";
inline constexpr const char* kExportTitle = "Exportă CSV";
inline constexpr const char* kExportName = "mesaje.csv";
inline constexpr const char* kOpen = "Deschide";
inline constexpr const char* kOpenFolder = texts::pane::kOpenFolder;
inline constexpr const char* kCopyPath = "Copiază calea";
inline constexpr const char* kErrOpen = texts::pane::kErrOpen;
inline constexpr const char* kErrExport = "nu am putut salva {}: {}";
inline constexpr const char* kErrRead = "nu pot citi folderul de ieșire: {}";
// The line under the table: the shown invoices' payable amounts.
inline constexpr const char* kTotals = "Total facturi afișate: {}";
inline constexpr const char* kTotalsNone = "Nicio factură între mesajele afișate";
inline constexpr const char* kTotalsSeparator = " · ";
inline constexpr const char* kFitColumns = "Potrivește lățimile după conținut";
// The heading row of the CSV export.
inline constexpr const char* kCsvColumns[] = {
    "Data creării", "CIF", "Tip", "Detalii", "ID", "Trimis", "Nou", "Nr. factură",
    "Data facturii", "Partener", "CIF partener", "Suma", "Moneda", "Fișier"};
}  // namespace inbox

}  // namespace kelvarin::app::texts
