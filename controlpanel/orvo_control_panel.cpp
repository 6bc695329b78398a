/*
 * Main window of a control panel for Orvo USB mixers. It lists detected mixers in a combo box,
 * shows one stacked page per mixer type, copies reported parameter values into those pages and
 * into a parameter map that import and export use, and drives the firmware-update widgets. Device
 * and value reports arrive from the MixerModel, usually on another thread, as blocking queued
 * calls. User edits flow back through setParameter, setMidiChannel and setBufferSize. selectDevice
 * increments selectionCount, so reports stamped before a switch are dropped. The model starts only
 * after the window is shown, and the destructor sets closing before it deletes the model.
 */
#include "controlpanel/orvo_control_panel.h"

#include "controlpanel/app_settings.h"
#include "controlpanel/forms/about_dialog.h"
#include "controlpanel/settings_presenter.h"
#include "controlpanel/user_settings.h"
#include "controlpanel/widgets/utils.h"
#include "mixer/model/device_text.h"
#include "ui_orvo_control_panel.h"

#include <QApplication>
#include <QShortcut>
#include <QThread>

using namespace orvo::model;

namespace {

// The device texts of the list: the name, then the serial number when
// another item has the same USB id, then the port when the serial repeats too.
QString deviceDisplayName(orvo_device_ptr_t device, bool idRepeats, bool serialRepeats) {
    QString text = deviceName(device);
    // The flags come from refreshDeviceComboTexts. Two mixers with the same USB id but different
    // serials show as "Name  [serial]".
    if (idRepeats)
        text += "  [" + deviceSerialText(device) + "]";
    // serialRepeats is set only together with idRepeats, so a port letter always follows a serial.
    if (serialRepeats)
        text += QString("  Port: ") + QChar(devicePortLetter(device));
    return text;
}

}  // namespace

// The model has no parent and is deleted explicitly in the destructor. The construction ends in
// the empty "searching" state with page 0 and no mixer.
OrvoControlPanel::OrvoControlPanel(QWidget* parent)
    : QMainWindow(parent), ui(new Ui::OrvoControlPanel), settingsPresenter(&SettingsPresenter::dialogs()) {
    // Qt needs the pointer type registered to pass it through queued connections and to store it
    // in the combo items' QVariant data.
    qRegisterMetaType<orvo_device_ptr_t>("orvo_device_ptr_t");
    ui->setupUi(this);

    // Ctrl+R works anywhere in the application. onEnableFirmwareRollback ignores it unless the
    // image firmware is older than the device's.
    rollbackShortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+R")), this, SLOT(onEnableFirmwareRollback()));
    rollbackShortcut->setContext(Qt::ApplicationShortcut);

    // Locks the window to the size that setupUi gave it.
    setFixedSize(size());
    ui->pageQX1600->setMainWindow(this);
    ui->pageZR90Alpha->setMainWindow(this);

    // Chooses the @2x logo and firmware images on high-DPI screens and the plain ones otherwise.
    if (Utils::isHighDpiScreen()) {
        ui->pushButtonAbout->setStyleSheet(
            "QPushButton{ border-image: url(:/images/logo_orvo_2x.png);}  "
            "QPushButton:hover{border-image: url(:/images/logo_orvo_hover_2x.png);}");
        firmwarePixmap.load(":/images/fw_update@2x.png");
    } else {
        ui->pushButtonAbout->setStyleSheet(
            "QPushButton{ border-image: url(:/images/logo_orvo.png);}  "
            "QPushButton:hover{border-image: url(:/images/logo_orvo_hover.png);}");
        firmwarePixmap.load(":/images/fw_update.png");
    }
    ui->labelImageFWAvailable->setPixmap(firmwarePixmap);

    // Removes any items from the form, so every combo item holds a device pointer in its UserRole
    // data.
    ui->comboBoxDevices->clear();
    deviceModel = new MixerModel(nullptr);
    appSettings = new AppSettings(this);
    userSettings = new UserSettings(this, appSettings);

    // Device reports wait until the window has taken them: a removed record
    // is deleted as soon as its listeners return.
    connect(deviceModel, &MixerModel::addDevice, this, &OrvoControlPanel::onDeviceModelAddDevice,
            Qt::BlockingQueuedConnection);
    // With a blocking connection the model thread waits until the item is gone from the combo, so
    // the combo never holds a pointer to a freed record.
    connect(deviceModel, &MixerModel::removeDevice, this, &OrvoControlPanel::onDeviceModelRemoveDevice,
            Qt::BlockingQueuedConnection);
    // Reported values are stamped with the selection they were sent under
    // on the emitting thread, then handed over as blocking queued calls.
    connect(deviceModel, &MixerModel::channelValueRecieved, this,
            [this](int value) { deliverReport([this, value] { onDeviceModelChannelValueRecieved(value); }); },
            Qt::DirectConnection);
    connect(deviceModel, &MixerModel::cpValueRecieved, this,
            [this](int key, int value) { deliverReport([this, key, value] { onDeviceModelCPValueRecieved(key, value); }); },
            Qt::DirectConnection);

    // The update runs on this thread; its progress arrives directly.
    connect(deviceModel, &MixerModel::firmwareProgress, this, &OrvoControlPanel::onDeviceModelFirmwareProgress,
            Qt::DirectConnection);
    // Queued without blocking, so the model does not wait for the busy state to be shown.
    connect(deviceModel, &MixerModel::setBusy, this, &OrvoControlPanel::onDeviceModelSetBusy, Qt::QueuedConnection);
    // Runs on whichever thread emits the signal.
    connect(deviceModel, &MixerModel::sampleBufferSizeChanged, this,
            &OrvoControlPanel::onDeviceModelSampleBufferSizeChanged, Qt::DirectConnection);

    // Sets NoMixer, page 0 and an unknown channel before any device is listed.
    selectDevice(nullptr);
    updateDeviceCountLabel();
    updateSettingsFileLabel();

    // A 3 s single-shot timer that every busy report restarts. It fires only after 3 s with no new
    // busy report; see OnBusyTimerTerminate.
    connect(&busyTimer, &QTimer::timeout, this, &OrvoControlPanel::OnBusyTimerTerminate);
    busyTimer.setInterval(3000);
    busyTimer.setSingleShot(true);
}

OrvoControlPanel::~OrvoControlPanel() {
    // The model's destructor hands over reports still in flight while it
    // waits for them; the window no longer acts on them.
    closing = true;
    // Pops the wait cursor that onDeviceModelSetBusy pushed, so the override-cursor stack is left
    // balanced.
    if (busy)
        QApplication::restoreOverrideCursor();
    delete rollbackShortcut;
    // Deleted while closing is true, so the handlers ignore reports the model hands over while it
    // shuts down.
    delete deviceModel;
    delete appSettings;
    delete userSettings;
    delete ui;
}

// The report is stamped with selectionCount when the model emits it. For example, a value emitted
// under selection 5 is dropped if the user switches mixers, making it 6, before the call runs.
// From another thread the emitter blocks until the call has run or been dropped.
template <class F> void OrvoControlPanel::deliverReport(F&& apply) {
    const uint64_t selection = selectionCount.load();
    auto call = [this, selection, apply = std::forward<F>(apply)] {
        // The widgets moved here are the report's echo, refused by the model.
        const MixerModel::ReportScope scope(*deviceModel);
        if (selection == selectionCount.load())
            apply();
    };
    // Runs inline on the GUI thread, because a blocking queued call to the object's own thread
    // would deadlock.
    if (QThread::currentThread() == thread())
        call();
    else
        QMetaObject::invokeMethod(this, call, Qt::BlockingQueuedConnection);
}

void OrvoControlPanel::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The 100 ms delay lets the window paint before the model starts. Each show event schedules
    // another start.
    QTimer::singleShot(100, this, &OrvoControlPanel::OnShowing);
}

void OrvoControlPanel::OnShowing() {
    deviceModel->start();
}

// A linear scan of the combo's data. It returns -1 when the device is not listed. deviceAt gives a
// null pointer for an out-of-range index, so a null device is never found.
int OrvoControlPanel::indexOfDevice(orvo_device_ptr_t device) const {
    for (int i = 0; i < ui->comboBoxDevices->count(); ++i)
        if (deviceAt(i) == device)
            return i;
    return -1;
}

orvo_device_ptr_t OrvoControlPanel::deviceAt(int index) const {
    return ui->comboBoxDevices->itemData(index, Qt::UserRole).value<orvo_device_ptr_t>();
}

// On the first device, the combo's index moves from -1 to 0 and the device is selected. When items
// already exist the index stays put, and the current device is only re-read. A repeated report for
// a listed device adds nothing and still refreshes.
void OrvoControlPanel::onDeviceModelAddDevice(orvo_device_ptr_t device) {
    if (closing)
        return;
    const int before = ui->comboBoxDevices->currentIndex();
    const bool listed = indexOfDevice(device) >= 0;
    // comboUpdating makes on_comboBoxDevices_currentIndexChanged ignore the index change that
    // addItem causes. The selection is made once, below.
    comboUpdating = true;
    ui->comboBoxDevices->setUpdatesEnabled(false);
    if (!listed && device) {
        ui->comboBoxDevices->addItem(deviceName(device), QVariant::fromValue(device));
        refreshDeviceComboTexts();
    }
    comboUpdating = false;
    ui->comboBoxDevices->setUpdatesEnabled(true);
    if (ui->comboBoxDevices->currentIndex() == before)
        refreshDevice(true);
    else
        selectDevice(deviceAt(ui->comboBoxDevices->currentIndex()));
    updateDeviceCountLabel();
}

// With items [A,B,C] and B current, removing A keeps B, now at index 0, and only refreshes it.
// Removing B falls back to index 0 and selects A. An unlisted device changes only the count label.
void OrvoControlPanel::onDeviceModelRemoveDevice(orvo_device_ptr_t device) {
    if (closing)
        return;
    const int index = indexOfDevice(device);
    if (index >= 0) {
        comboUpdating = true;
        ui->comboBoxDevices->setUpdatesEnabled(false);
        // With the last item gone the window returns to NoMixer and page 0.
        if (ui->comboBoxDevices->count() == 1) {
            ui->comboBoxDevices->removeItem(index);
            selectDevice(nullptr);
        } else {
            // Taken before removeItem so that the current device can be found again at its new
            // index.
            const orvo_device_ptr_t noted = deviceAt(ui->comboBoxDevices->currentIndex());
            ui->comboBoxDevices->removeItem(index);
            const int again = indexOfDevice(noted);
            ui->comboBoxDevices->setCurrentIndex(again < 0 ? 0 : again);
            const orvo_device_ptr_t now = deviceAt(ui->comboBoxDevices->currentIndex());
            if (!now || now == noted)
                refreshDevice(true);
            else
                selectDevice(now);
            // A suffix may no longer be needed once the duplicate is gone, so the texts are
            // recomputed.
            refreshDeviceComboTexts();
        }
        comboUpdating = false;
        ui->comboBoxDevices->setUpdatesEnabled(true);
    }
    updateDeviceCountLabel();
}

// Ignored during the handlers' own combo edits and for index -1, where deviceAt gives null.
void OrvoControlPanel::on_comboBoxDevices_currentIndexChanged(int index) {
    const orvo_device_ptr_t device = deviceAt(index);
    if (device && !comboUpdating)
        selectDevice(device);
}

// Compares every pair of items, skipping an item against itself. If A and B share a USB id, both
// get their serial. If the serials match too, both also get their port letter.
void OrvoControlPanel::refreshDeviceComboTexts() {
    const int count = ui->comboBoxDevices->count();
    for (int i = 0; i < count; ++i) {
        const orvo_device_ptr_t p = deviceAt(i);
        bool idRepeats = false;
        bool serialRepeats = false;
        for (int j = 0; j < count; ++j) {
            const orvo_device_ptr_t q = deviceAt(j);
            if (q == p || q->descriptor.usbId() != p->descriptor.usbId())
                continue;
            idRepeats = true;
            if (q->descriptor.serialNumber() == p->descriptor.serialNumber())
                serialRepeats = true;
        }
        const QString text = deviceDisplayName(p, idRepeats, serialRepeats);
        // Rewrites only changed texts, so unchanged items are not redrawn.
        if (text != ui->comboBoxDevices->itemText(i))
            ui->comboBoxDevices->setItemText(i, text);
    }
}

// Zero items shows the progress bar, one shows the name label, two or more show the combo.
// Preferences and firmware frames appear once any device is listed.
void OrvoControlPanel::updateDeviceCountLabel() {
    const int count = ui->comboBoxDevices->count();
    deviceCountState = count == 0 ? Searching : count == 1 ? OneDevice : SeveralDevices;
    switch (deviceCountState) {
    case Searching:
        ui->labelDeviceState->setText(tr("Searching for Devices:"));
        break;
    case OneDevice:
        ui->labelDeviceState->setText(tr("Detected Device:"));
        // The single item's text is already set by refreshDeviceComboTexts, with no suffix since
        // nothing repeats.
        ui->labelDeviceName->setText(ui->comboBoxDevices->itemText(0));
        break;
    default:
        ui->labelDeviceState->setText(tr("Detected Devices:"));
        break;
    }
    ui->labelDeviceState->setVisible(true);
    ui->labelDeviceName->setVisible(deviceCountState == OneDevice);
    ui->comboBoxDevices->setVisible(deviceCountState == SeveralDevices);
    ui->progressBarSearching->setVisible(deviceCountState == Searching);
    ui->groupBoxPreferences->setVisible(deviceCountState != Searching);
    ui->frameFWUpdate->setVisible(deviceCountState != Searching);
}

// The increment comes first, so any report stamped earlier fails the check in deliverReport.
void OrvoControlPanel::selectDevice(orvo_device_ptr_t device) {
    // Reports still on their way from the previous mixer are dropped.
    const uint64_t selection = ++selectionCount;
    rollbackOffered = false;
    parameterMap.clear();
    // State 1 hides the imported-file label, which belonged to the previous mixer.
    settingsFileState = 1;
    updateSettingsFileLabel();
    // Unknown until the new mixer reports it: nothing is sent meanwhile,
    // neither on channel 0 (16 on the wire) nor on the previous mixer's.
    midiChannel = 0;

    // A null device maps to page 0, the first model's USB id to page 1 and the second's to page 2.
    const int noted = ui->stackedWidgetDevices->currentIndex();
    int page = noted;
    const uint32_t usbId = device ? device->descriptor.usbId() : 0;
    if (!device) {
        mixerType = NoMixer;
        deviceTypeName = tr("");
        page = 0;
    } else if (usbId == MixerModel::kFirstModelUsbId) {
        mixerType = FirstModel;
        deviceTypeName = deviceName(device);
        page = 1;
    } else if (usbId == MixerModel::kSecondModelUsbId) {
        mixerType = SecondModel;
        deviceTypeName = deviceName(device);
        page = 2;
    }
    // processEvents lets the new page paint while it is disabled. Blocking queued add or remove
    // reports are served here too, and that is why the two checks follow.
    if (page != noted) {
        ui->stackedWidgetDevices->setCurrentIndex(page);
        ui->stackedWidgetDevices->setEnabled(false);
        QCoreApplication::processEvents();
        // Meanwhile the device may have been reported removed (its record is
        // then gone), and that report may have selected another device.
        if (selection != selectionCount.load())
            return;
        if (device && indexOfDevice(device) < 0) {
            // Selects whatever the combo now shows, which may be null. That call increments the
            // counter again.
            selectDevice(deviceAt(ui->comboBoxDevices->currentIndex()));
            return;
        }
    }
    ui->labelFWDeviceType->setText(deviceTypeName);
    // In updateFirmwareUi, state 1 shows no offer, 2 offers the image and 3 shows an update
    // running. refreshDevice may raise it again.
    firmwareUiState = 1;
    // The new device's reports are taken from the moment it is current (the
    // window serves events while the pair switches): its port first.
    if (device)
        devicePort = devicePortLetter(device) == 'A' ? 1 : 2;
    deviceModel->setCurrentDevice(device);
    // A report handled during the switch may have selected another device.
    if (selection != selectionCount.load())
        return;
    // Passes false because setCurrentDevice has just read the device.
    refreshDevice(false);
}

// With reRead true the model is pointed at the same device again. The add and remove handlers do
// this when the selection stays. Updating and bootloader states override the version comparison
// and give 3 and 2.
void OrvoControlPanel::refreshDevice(bool reRead) {
    const orvo_device_ptr_t device = deviceModel->currentDevice();
    enablePanelForDevice();
    if (device) {
        if (reRead)
            deviceModel->setCurrentDevice(device);
        QString text;
        int number = 0;
        deviceModel->deviceFirmwareVersion(text, number);
        setDeviceFirmwareVersion(text, number);
        if (device->state == Orvo::kDeviceUpdating)
            firmwareUiState = 3;
        else if (device->state == Orvo::kDeviceBootloader)
            firmwareUiState = 2;
        // Port letter 'A' gives 1 and any other letter gives 2. This decides which of keys 90 and
        // 92 is stored and sent.
        devicePort = devicePortLetter(device) == 'A' ? 1 : 2;
    }
    updateFirmwareUi();
}

// With no device the panel stays enabled, and it then shows page 0. A device needs not busy, the
// application state and a known channel.
void OrvoControlPanel::enablePanelForDevice() {
    const orvo_device_ptr_t device = deviceModel->currentDevice();
    // Every parameter goes out on the mixer's channel: until it is known a
    // change or an import could reach nothing, so none is offered.
    ui->stackedWidgetDevices->setEnabled(
        !device || (!busy && device->state == Orvo::kDeviceApplication && midiChannel != 0));
    ui->pushButtonImport->setEnabled(midiChannel != 0);
}

// Example: device 5 and image 7 give state 2, an offer. Device 7 and image 5 leave the state as it
// was, and a rollback is offered only through Ctrl+R. A negative int becomes a large unsigned
// value, so -1 compares above any image.
void OrvoControlPanel::setDeviceFirmwareVersion(const QString& text, int version) {
    deviceFirmwareText = text;
    deviceFirmwareVersion = version;
    deviceModel->imageFirmwareVersion(imageFirmwareText, imageFirmwareVersion);
    ui->labelFWDeviceVersion->setText(deviceFirmwareText);
    // Versions are unsigned 32-bit numbers everywhere in the system.
    const auto device = static_cast<uint32_t>(deviceFirmwareVersion);
    const auto image = static_cast<uint32_t>(imageFirmwareVersion);
    if (device == image)
        firmwareUiState = 1;
    else if (device < image)
        firmwareUiState = 2;
    // The EQ kill mode shows only when the device version is at least eqKillMinimumVersion, also
    // compared as unsigned.
    ui->pageZR90Alpha->setEQKillModeVisible(device >= static_cast<uint32_t>(eqKillMinimumVersion));
}

void OrvoControlPanel::updateFirmwareUi() {
    // A state outside 1..3 leaves the widgets as they are.
    if (firmwareUiState < 1 || firmwareUiState > 3)
        return;
    const bool offered = firmwareUiState == 2;
    const bool updating = firmwareUiState == 3;
    if (offered)
        ui->pushButtonUpdateFirmware->setText(
            QString(rollbackOffered ? "Rollback to version %1" : "Update to version %1").arg(imageFirmwareText));
    if (updating)
        ui->labelFirmwareStatus->setText(
            QString(rollbackOffered ? "Rolling back firmware from %1 to %2" : "Updating firmware from %1 to %2")
                .arg(deviceFirmwareText, imageFirmwareText));
    ui->pushButtonUpdateFirmware->setVisible(offered);
    ui->labelImageFWAvailable->setVisible(offered || updating);
    ui->labelFirmwarePrompt->setVisible(!updating);
    ui->labelFWDeviceVersion->setVisible(!updating);
    ui->progressBarFirmwareUpdate->setVisible(updating);
    ui->labelFirmwareStatus->setVisible(updating);
    // The type label is shown in all three states.
    ui->labelFWDeviceType->show();
}

// With device 7 and image 5 the button reads "Rollback to version" followed by the image text.
// Equal or newer images, or no mixer, do nothing.
void OrvoControlPanel::onEnableFirmwareRollback() {
    if (mixerType == NoMixer ||
        static_cast<uint32_t>(imageFirmwareVersion) >= static_cast<uint32_t>(deviceFirmwareVersion))
        return;
    firmwareUiState = 2;
    rollbackOffered = true;
    updateFirmwareUi();
}

void OrvoControlPanel::onDeviceModelChannelValueRecieved(int value) {
    if (closing)
        return;
    // A channel the mixer cannot have is kept nowhere: the map is what an
    // export writes, and the import takes only 1..16.
    if (value < 1 || value > 16)
        return;
    // Stored under MidiChannelParameterKey, so an export writes it and applySettingsToDevice picks
    // it out.
    parameterMap[MidiChannelParameterKey] = value;
    const bool wasUnknown = midiChannel == 0;
    midiChannel = static_cast<uint8_t>(value);
    if (mixerType == FirstModel)
        ui->pageQX1600->setMidiChannelDisplay(value);
    // Only the first known channel changes what is enabled: the page and the import button.
    if (wasUnknown)
        enablePanelForDevice();
}

// Reports with no mixer selected are dropped. Keys the model does have and that are not live
// status keys are kept in the map.
void OrvoControlPanel::onDeviceModelCPValueRecieved(int parameterKey, int value) {
    if (closing || mixerType == NoMixer)
        return;
    // Live status keys, and the MIDI-enable key of the other port, are shown
    // but never stored.
    bool status = false;
    // On port 1, key 92 counts as status and key 90 is stored. On port 2 it is the other way
    // round.
    if (mixerType == FirstModel)
        status = parameterKey == 80 || parameterKey == 84 || (parameterKey >= 86 && parameterKey <= 89) ||
                 (parameterKey == 90 && devicePort != 1) || (parameterKey == 92 && devicePort != 2);
    else if (mixerType == SecondModel)
        status = parameterKey == 32 || (parameterKey >= 48 && parameterKey <= 50);
    // Nor is a key the model does not have: a file exported with it could
    // not be imported again.
    if (!status && UserSettings::isModelKey(QString::number(mixerType), parameterKey))
        parameterMap[parameterKey] = value;
    // Pages receive every key, stored or not. Any model other than the first goes to the ZR90Alpha
    // page.
    if (mixerType == FirstModel)
        ui->pageQX1600->updateFromParameter(parameterKey, value);
    else
        ui->pageZR90Alpha->updateFromParameter(parameterKey, value);
}

void OrvoControlPanel::onDeviceModelSampleBufferSizeChanged(int bufferSize) {
    // One size for every mixer: both pages show it, so the page of a mixer
    // selected later does not show a stale one.
    ui->pageQX1600->setBufferSizeDisplay(bufferSize);
    ui->pageZR90Alpha->setBufferSizeDisplay(bufferSize);
}

void OrvoControlPanel::setModified(bool on) {
    modified = on;
    updateSettingsFileLabel();
}

// A null presenter restores the default dialogs. The presenter is passed on so that userSettings
// reports through the same one.
void OrvoControlPanel::setSettingsPresenter(SettingsPresenter* presenter) {
    settingsPresenter = presenter ? presenter : &SettingsPresenter::dialogs();
    userSettings->setPresenter(settingsPresenter);
}

void OrvoControlPanel::updateSettingsFileLabel() {
    // State 2 means a file was imported. Modified adds the marker and shows Save.
    if (settingsFileState == 2) {
        QString text = tr("Settings File: ") + userSettings->fileName();
        if (modified)
            text += "  [Modified]";
        ui->labelImportedStatus->setText(text);
        ui->labelImportedStatus->show();
        ui->pushButtonSave->setVisible(modified);
    } else {
        ui->labelImportedStatus->setText(tr(""));
        ui->labelImportedStatus->hide();
        ui->pushButtonSave->hide();
    }
}

void OrvoControlPanel::on_pushButtonImport_clicked() {
    if (midiChannel == 0)
        return; // nothing could be sent: the button is not offered
    // importSettings fills parameterMap through the pointer. The import counts only if a file name
    // is also set. The map is then sent to the mixer and the file label shown.
    if (userSettings->importSettings(&parameterMap, QString::number(mixerType), deviceFirmwareText) &&
        !userSettings->fileName().isEmpty()) {
        applySettingsToDevice();
        settingsFileState = 2;
        updateSettingsFileLabel();
        return;
    }
    // The error code picks the message. A cancel is silent, and any code not named here shows the
    // warning with an empty detail.
    const int code = userSettings->lastError();
    if (code == UserSettings::Cancelled)
        return;
    QString detail;
    if (code == UserSettings::OtherMixerType)
        detail = "The selected settings file was from a different type of mixer.";
    else if (code == UserSettings::Unreadable)
        detail = "An error occured when opening the selected settings file. Try re-opening the file or select a "
                 "different settings file for import.";
    else if (code == UserSettings::InvalidContent)
        detail = "The selected settings file holds a setting this mixer does not have or a value it cannot take (" +
                 userSettings->refusedEntry() + "). Nothing was sent to the mixer.";
    settingsPresenter->showWarning("Settings import failed", detail);
    // State 1 hides the file label after a failed import.
    settingsFileState = 1;
    updateSettingsFileLabel();
}

void OrvoControlPanel::on_pushButtonExport_clicked() {
    // settingsFileState is not changed, so the label shows only if a file was imported before.
    if (userSettings->exportSettings(parameterMap, QString::number(mixerType), deviceFirmwareText))
        updateSettingsFileLabel();
}

void OrvoControlPanel::on_pushButtonSave_clicked() {
    // Writes the current map to the imported file and clears the modified marker.
    if (userSettings->saveSettings(parameterMap))
        setModified(false);
}

void OrvoControlPanel::setParameter(int key, int value) {
    // Skipped while the model reads, or while the channel is unknown, since nothing could reach
    // the mixer. The map changes only when the model accepts the send, so an export holds what was
    // sent.
    if (deviceModel->isReading() || midiChannel == 0)
        return;
    if (!deviceModel->setParameter(midiChannel, key, value))
        return;
    // Sets the flag only on its first change, avoiding repeated label updates.
    if (!modified)
        setModified(true);
    parameterMap[key] = value;
}

void OrvoControlPanel::setMidiChannel(int channel) {
    // Only channels 1..16 are accepted. Later parameters go out on the new channel once the model
    // accepts it.
    if (deviceModel->isReading() || channel < 1 || channel > 16)
        return;
    if (!deviceModel->setMidiChannel(channel))
        return;
    midiChannel = static_cast<uint8_t>(channel);
    if (!modified)
        setModified(true);
    parameterMap[MidiChannelParameterKey] = channel;
}

void OrvoControlPanel::setBufferSize(int milliseconds) {
    // The ASIO driver takes 1..50 ms; a slider never writes anything else.
    if (deviceModel->isReading() || milliseconds < MixerModel::kMinBufferSize ||
        milliseconds > MixerModel::kMaxBufferSize)
        return;
    // Buffer size is neither stored in the map nor marks the settings modified.
    deviceModel->setBufferSize(milliseconds);
}

// The channel entry is held back and sent after all other entries, so those go out on the channel
// the mixer currently listens on. Keys 90 and 92 are sent as the port's own key: on port 2 a
// stored 90 goes out as 92.
void OrvoControlPanel::applySettingsToDevice() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    int channel = 0;
    for (auto it = parameterMap.cbegin(); it != parameterMap.cend(); ++it) {
        if (it.key() == MidiChannelParameterKey) {
            channel = it.value();
            continue;
        }
        // With an unknown channel nothing is sent, but the loop still finds the channel entry.
        if (midiChannel == 0)
            continue;
        int key = it.key();
        if (key == 90 || key == 92)
            key = devicePort == 1 ? 90 : 92;
        deviceModel->sendParameter(midiChannel, key, it.value());
    }
    // A channel is sent only to the first model and only in 1..16.
    if (channel >= 1 && channel <= 16 && mixerType == FirstModel) {
        midiChannel = static_cast<uint8_t>(channel);
        ui->pageQX1600->setMidiChannelDisplay(channel);
        deviceModel->sendMidiChannel(channel);
    }
    if (modified)
        setModified(false);
    QApplication::restoreOverrideCursor();
    QCoreApplication::processEvents();
}

// Widgets change only on a real transition. The timer restarts on every busy report, so it fires 3
// s after the last one.
void OrvoControlPanel::onDeviceModelSetBusy(bool isBusy) {
    if (closing)
        return;
    if (isBusy != busy) {
        busy = isBusy;
        if (busy) {
            QApplication::setOverrideCursor(Qt::WaitCursor);
            ui->pushButtonUpdateFirmware->setEnabled(false);
            ui->comboBoxDevices->setEnabled(false);
            ui->groupBoxPreferences->setEnabled(false);
        } else {
            busyTimer.stop();
            ui->comboBoxDevices->setEnabled(true);
            ui->groupBoxPreferences->setEnabled(true);
            ui->pushButtonUpdateFirmware->setEnabled(true);
            QApplication::restoreOverrideCursor();
        }
        // Recomputed because the page's enabled state depends on busy.
        enablePanelForDevice();
    }
    if (busy)
        busyTimer.start();
    QCoreApplication::processEvents();
}

void OrvoControlPanel::OnBusyTimerTerminate() {
    // An update in progress, or no longer being busy, just stops the timer.
    if (!busy || deviceModel->isUpdating()) {
        busyTimer.stop();
        return;
    }
    // Gives up the stalled read. With no device, busy is cleared fully. Otherwise the combo and
    // update button are enabled again while busy stays set and the page stays disabled, and the
    // current device is read again.
    deviceModel->setReading(false);
    if (!deviceModel->currentDevice()) {
        onDeviceModelSetBusy(false);
        return;
    }
    busyTimer.stop();
    ui->comboBoxDevices->setEnabled(true);
    ui->pushButtonUpdateFirmware->setEnabled(true);
    ui->stackedWidgetDevices->setEnabled(false);
    QCoreApplication::processEvents();
    // Taken again after the events: the device may have been removed meanwhile.
    if (const orvo_device_ptr_t device = deviceModel->currentDevice())
        deviceModel->setCurrentDevice(device);
}

void OrvoControlPanel::on_pushButtonUpdateFirmware_clicked() {
    // The update processes events while it runs: a second click must not
    // start another.
    if (deviceModel->isUpdating() || !deviceModel->currentDevice())
        return;
    // Progress arrives through onDeviceModelFirmwareProgress on this thread while the update runs.
    deviceModel->updateFirmware();
}

void OrvoControlPanel::onDeviceModelFirmwareProgress(int firmwareProgress) {
    ui->progressBarFirmwareUpdate->setValue(firmwareProgress);
    // Keeps the window drawn and takes the mixer's reports, but no clicks,
    // keys or shortcuts while the update runs.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void OrvoControlPanel::on_pushButtonAbout_clicked() {
    // The dialog is modal and has no parent. It is deleted once exec returns.
    auto* dialog = new AboutDialog(AboutDialog::ControlPanel, nullptr);
    dialog->setWindowFlags(Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    dialog->setWindowTitle(tr("About Orvo Control Panel"));
    dialog->exec();
    delete dialog;
}
