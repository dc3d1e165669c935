// Cloud code of the test backend. Releases are rows of the Release class
// ({channel, url}); the newest row of a channel is its latest release.

let versionRequests = 0;

Parse.Cloud.define('getLatestVersionInfo', async (request) => {
  versionRequests += 1;
  if (!request.user) {
    throw new Parse.Error(Parse.Error.INVALID_SESSION_TOKEN, 'log in first');
  }
  const channel = request.params.channel;
  if (channel !== 'dev') {
    throw new Parse.Error(Parse.Error.OBJECT_NOT_FOUND, `no releases on channel ${channel}`);
  }
  const release = await new Parse.Query('Release')
    .equalTo('channel', channel)
    .descending('createdAt')
    .first({ useMasterKey: true });
  if (!release) {
    throw new Parse.Error(Parse.Error.OBJECT_NOT_FOUND, `no release yet on channel ${channel}`);
  }
  return { url: release.get('url') };
});

// Lets the tests tell whether the version function was called at all.
Parse.Cloud.define('versionRequestCount', () => versionRequests, { requireMaster: true });
