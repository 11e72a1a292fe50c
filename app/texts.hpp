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
inline constexpr const char* kSettingsTip = "Deschide sau strânge setările (Alt+S)";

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
inline constexpr const char* kTlsUnspoken = "Serverul nu acceptă TLS 1.2.";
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

// The settings file that could not be used: why, in words, by the error's
// kind; the form's sentence; the question before a save replaces it.
inline constexpr const char* kSettingsWhyLink = "este o legătură care nu duce la un fișier";
inline constexpr const char* kSettingsWhyNotFile = "nu este un fișier obișnuit";
inline constexpr const char* kSettingsWhyTooLarge = "este prea mare pentru un fișier de setări";
inline constexpr const char* kSettingsWhyParse = "nu conține setări valide (JSON)";
inline constexpr const char* kSettingsWhyOther = "nu poate fi citit";
inline constexpr const char* kSettingsNoticeName = "Avertisment setări";
inline constexpr const char* kSettingsNotice =
    "Fișierul de setări {} {}. Formularul arată valorile implicite; fișierul rămâne neatins "
    "până când apeși „Salvează setări” și confirmi.";
inline constexpr const char* kConfirmReplaceTitle = "Înlocuiești fișierul de setări?";
inline constexpr const char* kConfirmReplace =
    "Fișierul de setări {} {}.\n\nÎl înlocuiești cu setările din formular? Ce conține acum se "
    "pierde.";

// Log lines and option texts, as fmt formats.
inline constexpr const char* kLogSaveFailed = "⚠ nu am putut salva setările: {}";
inline constexpr const char* kLogSaved = "Setări salvate în {}";
// The settings file is there but cannot be used: its path, why (the
// sentence below), the error's own text.
inline constexpr const char* kLogSettingsUnusable =
    "⚠ fișierul de setări {} nu poate fi folosit: {} ({}). Nu îl înlocuiesc fără acordul tău.";
inline constexpr const char* kLogSettingsHeld =
    "⚠ setările nu au fost salvate: fișierul {} nu a putut fi citit și rămâne neatins până "
    "când apeși „Salvează setări” și confirmi.";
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

// ANAF's public register of firms.
inline constexpr const char* kCheckRegistry = "Verifică firmele în registrul ANAF";
// Beside a line of "CIF-uri" that is no CIF.
inline constexpr const char* kCifInvalid = "CIF invalid";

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
// What the archive's index or the read state says of its files (a file set
// aside, kept in memory, not written), as the engine words it.
inline constexpr const char* kLogArchive = "⚠ {}";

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
inline constexpr const char* kItemClassifications = "Clasificările articolelor";
inline constexpr const char* kItemProperties = "Proprietățile articolelor";
// Lines past what the window shows at once (fmt: shown, kept).
inline constexpr const char* kScreenLines =
    "Pe ecran sunt afișate primele {0} linii din {1}; PDF-ul și tipăritura le au pe toate cele "
    "{1}.";
}  // namespace left_out

// The invoice view's groups beyond the parties, lines and sums: where the
// goods went, who is paid, the documents named or attached, and what
// identifies and describes an item.
namespace invoice_groups {
inline constexpr const char* kTaxPointCode = "Exigibilitatea TVA";
inline constexpr const char* kTaxPointOnIssue = "la data emiterii facturii";
inline constexpr const char* kTaxPointOnDelivery = "la data livrării";
inline constexpr const char* kTaxPointOnPayment = "la data plății";
inline constexpr const char* kAccountingCost = "Referința contabilă a clientului";
inline constexpr const char* kProject = "Proiectul";
inline constexpr const char* kSalesOrder = "Comanda de vânzare";
inline constexpr const char* kDespatch = "Avizul de expediție";
inline constexpr const char* kReceipt = "Avizul de recepție";
inline constexpr const char* kTender = "Licitația sau lotul";
inline constexpr const char* kInvoicedObject = "Obiectul facturat";
inline constexpr const char* kLegalForm = "Informații juridice";
inline constexpr const char* kTaxRepresentative = "Reprezentantul fiscal al furnizorului";
inline constexpr const char* kDelivery = "Livrare";
inline constexpr const char* kDeliveryDate = "Data livrării";
inline constexpr const char* kDeliveryPlace = "Locul livrării";
inline constexpr const char* kDeliveryLocationId = "Codul locului";
inline constexpr const char* kDeliveryParty = "Destinatar";
inline constexpr const char* kPayee = "Beneficiarul plății";
inline constexpr const char* kMandate = "Mandatul de debitare directă";
inline constexpr const char* kDebitedAccount = "Contul debitat";
inline constexpr const char* kBuyerItemId = "Cod client";
inline constexpr const char* kStandardItemId = "Cod standard";
inline constexpr const char* kGtin = "GTIN";
inline constexpr const char* kClassification = "Clasificare";
inline constexpr const char* kOrigin = "Țara de origine";
inline constexpr const char* kGrossPrice = "Preț brut";
inline constexpr const char* kPriceDiscount = "reducere";
inline constexpr const char* kLineAccountingCost = "Cont contabil";
inline constexpr const char* kOrderLine = "Linia din comandă";
inline constexpr const char* kLineObject = "Obiect";
inline constexpr const char* kAttachments = "Documente atașate";
inline constexpr const char* kAttachmentId = "Nr.";
inline constexpr const char* kAttachmentDescription = "Descriere";
inline constexpr const char* kAttachmentFile = "Fișier";
inline constexpr const char* kAttachmentType = "Tip";
inline constexpr const char* kAttachmentSize = "Mărime";
inline constexpr const char* kAttachmentLink = "link (nu se deschide din program): {}";
inline constexpr const char* kAttachmentHint =
    "Fișierele incluse în factură se deschid sau se salvează din butonul „Atașamente”.";
inline constexpr const char* kMoreAttachments = "Sunt afișate primele {} atașamente din {}.";
inline constexpr const char* kBytes = "{} octeți";
inline constexpr const char* kKiB = "{} KB";
inline constexpr const char* kMiB = "{} MB";

// A note's subject (UNTDID 4451), as words.
struct NoteSubject {
  const char* code;
  const char* name;
};
inline constexpr NoteSubject kNoteSubjects[] = {
    {"AAB", "Termeni de plată"},
    {"AAC", "Mărfuri periculoase"},
    {"AAI", "Informații generale"},
    {"AAJ", "Condiții suplimentare de vânzare"},
    {"AAK", "Condiții de preț"},
    {"AAR", "Condiții de livrare"},
    {"ABL", "Informații cerute de autorități"},
    {"ACB", "Informații suplimentare"},
    {"ADU", "Notă"},
    {"CUS", "Informații vamale"},
    {"DEL", "Informații despre livrare"},
    {"PMD", "Detalii de plată"},
    {"PMT", "Informații de plată"},
    {"PRD", "Informații despre produs"},
    {"REG", "Informații de reglementare"},
    {"SUR", "Observațiile furnizorului"},
    {"TXD", "Declarație fiscală"},
};
}  // namespace invoice_groups

// The invoice pane's attachments: open with the desktop's viewer, or save.
namespace attachments {
inline constexpr const char* kButton = "Atașamente";
inline constexpr const char* kOpen = "Deschide „{}”";
inline constexpr const char* kSave = "Salvează „{}”…";
inline constexpr const char* kLinkOnly = "„{}”: doar un link, nu un fișier inclus";
inline constexpr const char* kNotViewable =
    "tipul „{}” nu se deschide din program; salvează fișierul și verifică-l înainte de a-l "
    "deschide";
inline constexpr const char* kSaveTitle = "Salvează atașamentul";
}  // namespace attachments

// SPV's own reports shown in the pane in place of an invoice.
namespace spv_report {
inline constexpr const char* kErrorsTitle = "Factură respinsă de SPV";
inline constexpr const char* kErrorsLead = "Erorile găsite la validarea facturii încărcate:";
inline constexpr const char* kUploadId = "ID încărcare";
inline constexpr const char* kSellerCif = "CIF emitent";
inline constexpr const char* kErrorCount = "Număr de erori";
inline constexpr const char* kNoErrors = "Raportul nu enumeră nicio eroare.";
inline constexpr const char* kMoreErrors = "Sunt afișate primele {} erori din {}.";
inline constexpr const char* kBuyerTitle = "Mesajul cumpărătorului";
inline constexpr const char* kBuyerAbout = "Despre factura cu ID încărcare";
inline constexpr const char* kNoMessage = "Mesajul nu are text.";
inline constexpr const char* kWindowErrors = "Erori factură {}";
inline constexpr const char* kWindowBuyer = "Mesaj cumpărător {}";
inline constexpr const char* kPdfName = "Raport SPV {}.pdf";
}  // namespace spv_report
// Under each party of an invoice: its state in ANAF's register on the
// invoice's date (fmt formats).
namespace registry {
inline constexpr const char* kVatPayer = "Plătitor de TVA";
inline constexpr const char* kNotVatPayer = "Neplătitor de TVA";
inline constexpr const char* kVatOnPayment = "TVA la încasare din {}";
inline constexpr const char* kVatOnPaymentUntil = "TVA la încasare {} – {}";
inline constexpr const char* kSellerInactive = "Furnizor inactiv la data facturii";
inline constexpr const char* kBuyerInactive = "Client inactiv la data facturii";
inline constexpr const char* kInactiveSince = "inactiv din {}";
// The mark on an inbox row whose partner was inactive or struck off on the
// invoice's date (its tooltip; the details after a " · ").
inline constexpr const char* kPartnerInactive = "Partener inactiv la data facturii";
inline constexpr const char* kPartnerDeregistered = "Partener radiat la data facturii";
inline constexpr const char* kMarkSeparator = " · ";
inline constexpr const char* kDeregistered = "Radiată din {}";
inline constexpr const char* kDeregisteredNoDate = "Radiată";
inline constexpr const char* kEFactura = "Înregistrată în RO e-Factura";
inline constexpr const char* kNoEFactura = "Nu figurează în RO e-Factura";
inline constexpr const char* kSplitVat = "Plată defalcată a TVA";
inline constexpr const char* kOtherName = "În registrul ANAF: {} (altă denumire decât pe factură)";
inline constexpr const char* kNotFound = "CIF-ul nu figurează în registrul ANAF";
inline constexpr const char* kFetched = "Registrul ANAF, la data facturii ({}); verificat la {}";
inline constexpr const char* kChecking = "Se verifică în registrul ANAF…";
inline constexpr const char* kFailed =
    "Registrul ANAF nu a răspuns: starea firmei la data facturii nu e cunoscută";
inline constexpr const char* kInvalid = "CIF invalid: nu poate fi verificat în registrul ANAF";
}  // namespace registry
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
inline constexpr const char* kPdfNameCredit = "Nota de credit {}.pdf";
inline constexpr const char* kPdfNameCreditNone = "Nota de credit.pdf";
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
// whom, which, how much, by when; then the message's own details. Those
// after "Detalii" are hidden until the user shows them from the header's
// menu.
inline constexpr const char* kColumns[] = {
    "Data creării", "Firmă", "Tip",    "Partener", "Nr. factură",   "De plată",    "Scadență",
    "Detalii",      "CIF",   "ID",     "Trimis",   "Data facturii", "CIF partener"};
inline constexpr const char* kForwardedMark = "✓";
inline constexpr const char* kCreditNoteTip = "Notă de credit: se scade din total";
// The firm's cell's tooltip (fmt: its CIF).
inline constexpr const char* kFirmTip = "CIF {}";
// The "Tip" cell of an invoice, by its direction.
inline constexpr const char* kTipReceived = "Factură primită";
inline constexpr const char* kTipSent = "Factură trimisă";
inline constexpr const char* kTipCreditReceived = "Notă de credit primită";
inline constexpr const char* kTipCreditSent = "Notă de credit trimisă";
inline constexpr const char* kTipSpvError = "Eroare SPV";
inline constexpr const char* kTipBuyerMessage = "Mesaj cumpărător";

inline constexpr const char* kTab = "Mesaje";
inline constexpr const char* kFilterPlaceholder =
    "Caută: partener, număr, sumă, dată, CIF, tip, detalii (Ctrl+F)";
inline constexpr const char* kFilterName = "Caută";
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
// The line under the table when no invoice is shown.
inline constexpr const char* kTotalsNone = "Nicio factură între mesajele afișate";
inline constexpr const char* kFitColumns = "Potrivește lățimile după conținut";
// The heading row of the CSV export.
inline constexpr const char* kCsvColumns[] = {
    "Data creării", "CIF", "Tip", "Detalii", "ID", "Trimis", "Citit", "Nr. factură",
    "Data facturii", "Scadență", "Partener", "CIF partener", "Suma", "Moneda", "Fișier"};
}  // namespace inbox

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
// An identifier that mixes right-to-left letters with others (fmt: which
// ones, as the view shows them).
inline constexpr const char* kMixedDirection =
    "Atenție: {} conține litere care se scriu de la dreapta la stânga amestecate cu cifre sau "
    "litere latine; este arătat în ordinea în care a fost scris, dar verificați-l caracter cu "
    "caracter.";
inline constexpr const char* kMixedNumber = "numărul facturii";
inline constexpr const char* kMixedTaxId = "codul fiscal";
}  // namespace figures

// The quick filters above the inbox's table, and the marks of read state.
namespace inbox_filters {
inline constexpr const char* kDirectionAll = "Toate mesajele";
// In the order of the index's directions.
inline constexpr const char* kDirections[] = {"Primite", "Trimise", "Erori SPV",
                                              "Mesaje cumpărător", "Alte documente"};
inline constexpr const char* kFirmAll = "Toate firmele";
// A firm in its filter (fmt: its name or CIF, then how many are unread).
inline constexpr const char* kFirmUnread = "{} ({} necitite)";
inline constexpr const char* kPeriodAll = "Oricând";
inline constexpr const char* kPeriods[] = {"Luna curentă", "Luna trecută", "Trimestrul", "Anul",
                                           "Interval"};
inline constexpr const char* kPeriodTip =
    "După data facturii, iar pentru celelalte mesaje după data creării";
// The partner's filter, set from a row's menu (fmt: the partner's name or
// CIF); a click takes it off.
inline constexpr const char* kPartner = "Partener: {} ✕";
inline constexpr const char* kPartnerTip = "Arată din nou toți partenerii";
inline constexpr const char* kOnlyUnread = "Doar necitite";
inline constexpr const char* kOnlyPartner = "Doar acest partener";
inline constexpr const char* kMarkRead = "Marchează ca citit";
inline constexpr const char* kMarkUnread = "Marchează ca necitit";
inline constexpr const char* kMarkAllRead = "Marchează tot ca citit";
}  // namespace inbox_filters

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
